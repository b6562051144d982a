/*
 * Implements index descriptors and the keys they own, from the plain reference key to composite
 * keys made of ordered key fields. An index creates its key from a class descriptor, and a
 * composite key does the same for its key fields, which refer to table fields by number. Change
 * notifications refuse the removal of a field or file in use and let the stored numbers follow
 * other changes. A composite key caches its length, and changes that affect it must reset that
 * cache. In streams each class writes its base's part first and then its own version and values,
 * so loading has to read in exactly the same order.
 */
#include "engine/dictionary/key_descriptors.h"

#include <algorithm>

#include "engine/dictionary/descriptor_helpers.h"
#include "engine/dictionary/dictionary_messages.h"
#include "engine/dictionary/field_descriptors.h"
#include "engine/dictionary/file_descriptor.h"
#include "engine/dictionary/filter_descriptors.h"
#include "engine/dictionary/storage_engine_descriptors.h"
#include "engine/dictionary/table_descriptors.h"
#include "engine/dictionary/token_index_descriptors.h"
#include "platform/stream.h"

namespace kr {

// Indexed by the value of TkrNullBehaviour, so the order must match that enumeration. Key field
// streams hold these names, so changing one makes streams that contain it unreadable.
const std::u16string_view krNullBehaviourNames[5] = {u"nbTop", u"nbBottom", u"nbAsAscend", u"nbFilterNull",
                                                     u"nbFilterNonNull"};

namespace {

// The key engines hold key lengths in 16 bits.
constexpr int64_t kMaxKeyLength = 65535;
// The first number is the computed length, the second the limit.
constexpr std::u16string_view kKeyTooLong = u"The key is %d bytes long; a key may be at most %d bytes long";
// The first peer version that reads indices with duplicates only for keys with nulls.
constexpr int32_t kClientVersionIndexDupsNull = 20400;

// The ClassInfo constants hold the address of this function, and the list here holds their
// addresses, so neither side needs the other to be constructed first. TkrBaseKeyDescriptor is not
// listed; its ClassInfo has no Create function.
TkrDescriptorRegistry& KeyRegistry() {
    return krFamilyRegistry<TkrBaseKeyDescriptor>({{&TkrRefKeyDescriptor::ClassInfo},
                                                   {&TkrCompKeyDescriptor::ClassInfo},
                                                   {&TkrNoNullCompKeyDescriptor::ClassInfo},
                                                   {&TkrBitArrayTokenKeyDescriptor::ClassInfo},
                                                   {&TkrMainIndexTokenKeyDescriptor::ClassInfo}});
}

TkrDescriptorRegistry& KeyFieldRegistry() {
    return krFamilyRegistry<TkrKeyFieldDescriptor>({{&TkrKeyFieldDescriptor::ClassInfo},
                                                    {&TkrTextKeyFieldDescriptor::ClassInfo},
                                                    {&TkrExtTextKeyFieldDescriptor::ClassInfo}});
}

TkrDescriptorRegistry& IndexRegistry() {
    return krFamilyRegistry<TkrIndexDescriptor>({{&TkrIndexDescriptor::ClassInfo}});
}

// The types for which a changed locale version matters in diRequiresPack. The set is wider than
// krStringFieldTypes, which decides whether a key length is counted in characters.
constexpr TkrFieldTypes kTextFieldTypes = krFieldTypeBit(krtChar) | krFieldTypeBit(krtWideChar) |
                                          krFieldTypeBit(krtBlobMemo) | krFieldTypeBit(krtBlobWideMemo) |
                                          krStringFieldTypes;

// The stream form of a filter for comparing two filters; false when the filter has none. A failed
// write leaves the thread's pending error text as it was.
bool FilterBytes(const TkrBaseFilterDescriptor& aFilter, std::vector<uint8_t>& aBytes) {
    // The pending code and text are fetched before the write, because a failing write replaces
    // them and they could not be restored afterwards.
    uint32_t pendingCode = 0;
    std::u16string pendingText;
    EkrBaseException::GetLastConvertedException(pendingCode, pendingText);
    os::BytesStream stream;
    if (aFilter.WriteToStream(stream, krEngineVersion) != 0) {
        EkrBaseException::SetLastConvertedException(pendingCode, pendingText);
        return false;
    }
    aBytes = stream.TakeBytes();
    return true;
}

// Two missing filters are equal, and a missing one differs from any present one. If either filter
// cannot be written, only the very same object counts as equal.
bool SameFilter(const TkrBaseFilterDescriptor* a, const TkrBaseFilterDescriptor* b) {
    if (a == nullptr || b == nullptr) return a == b;
    std::vector<uint8_t> bytesA, bytesB;
    if (!FilterBytes(*a, bytesA) || !FilterBytes(*b, bytesB)) return a == b;
    return bytesA == bytesB;
}

// The comparison is exact, including case. When no name matches, aValue is left untouched, so the
// caller must look at the result first.
bool NullBehaviourFromName(std::u16string_view aName, TkrNullBehaviour& aValue) noexcept {
    for (int i = 0; i < 5; ++i) {
        if (krNullBehaviourNames[i] == aName) {
            aValue = static_cast<TkrNullBehaviour>(i);
            return true;
        }
    }
    return false;
}

// The search needs a non-const item, hence the cast. The result is null when no list of files can
// be reached, and callers test for that.
TkrFilesDescriptor* RelatedFiles(const TkrDictionaryItem& aItem) {
    return const_cast<TkrDictionaryItem&>(aItem).FindRelated<TkrFilesDescriptor>();
}

}  // namespace

// --- TkrBaseKeyDescriptor -------------------------------------------------------------------------------

const TkrBaseKeyDescriptor::Class TkrBaseKeyDescriptor::ClassInfo{
    {u"TkrBaseKeyDescriptor", &TkrDictionaryItem::ClassInfo, &KeyRegistry}, nullptr};

TkrBaseKeyDescriptor::TkrBaseKeyDescriptor(TkrDescriptorOwner* aParent) : TkrDictionaryItem(aParent) {}

TkrBaseKeyDescriptor::~TkrBaseKeyDescriptor() = default;

// Takes ownership of the filter; null removes the present one. On a read-only key the old filter
// stays in place.
void TkrBaseKeyDescriptor::SetFilter(std::unique_ptr<TkrBaseFilterDescriptor> aFilter) {
    CheckReadOnly();
    bkdFilter = std::move(aFilter);
}

// Without field references there is nothing to test against the table; composite keys apply a real
// check.
bool TkrBaseKeyDescriptor::IsValidFor(const TkrBaseTableDescriptor&) const { return true; }

// The cast relies on the base comparison having turned down an item of another class.
bool TkrBaseKeyDescriptor::IsEqual(const TkrDictionaryItem& aItem) const {
    return TkrDictionaryItem::IsEqual(aItem) &&
           SameFilter(bkdFilter.get(), static_cast<const TkrBaseKeyDescriptor&>(aItem).bkdFilter.get());
}

void TkrBaseKeyDescriptor::SaveToWriter(TkrWriter& aWriter, int32_t aClientVersion) const {
    TkrDictionaryItem::SaveToWriter(aWriter, aClientVersion);
    // A peer below 20000 gets no bytes at all from this level. A filter cannot be left out
    // silently, since the peer would then treat the index as holding every row, so it raises
    // instead.
    if (aClientVersion < krClientVersion20000) {
        if (bkdFilter) krRaiseDictionary<EkrBaseKeyDescriptorException>(DBIERR_SERVERVERSION);
        return;
    }
    // The identifier tells the loader that this block is present.
    aWriter.WriteIdent(u"BKD");
    aWriter.WriteInteger(1);
    aWriter.WriteBoolean(bkdFilter != nullptr);
    if (!bkdFilter) return;
    // The filter is written to a stream of its own first, because its size has to precede its
    // bytes.
    os::BytesStream stream;
    if (const uint32_t code = bkdFilter->WriteToStream(stream, aClientVersion))
        krRaiseDictionary<EkrBaseKeyDescriptorException>(code);
    aWriter.WriteInteger(static_cast<int64_t>(stream.Size()));
    aWriter.Write(stream.Bytes().data(), static_cast<int32_t>(stream.Size()));
}

void TkrBaseKeyDescriptor::LoadFromReader(TkrReader& aReader) {
    TkrDictionaryItem::LoadFromReader(aReader);
    // Done before the first return, so loading a stream without a filter also clears one set
    // earlier.
    bkdFilter.reset();
    // In the older form the next value is the integer version of the derived key, as reference and
    // composite keys write it, so the type of the value is enough to tell the two forms apart.
    if (aReader.NextValue() != vaIdent) return;  // written for a peer below 20000
    krReadExpectedIdent<EkrBaseKeyDescriptorException>(aReader, u"BKD");
    krReadVersion<EkrBaseKeyDescriptorException>(aReader, 1, 1);
    if (!aReader.ReadBoolean()) return;
    os::BytesStream stream(krReadRawBytes<EkrBaseKeyDescriptorException>(aReader, aReader.ReadInt64()));
    std::unique_ptr<TkrBaseFilterDescriptor> filter;
    // The filter is built in a local variable and handed over only on success, so a failure leaves
    // the key without one.
    if (const uint32_t code = TkrBaseFilterDescriptor::CreateFromStream(stream, filter))
        krRaiseDictionary<EkrBaseKeyDescriptorException>(code);
    bkdFilter = std::move(filter);
}

// --- TkrRefKeyDescriptor --------------------------------------------------------------------------------

const TkrRefKeyDescriptor::Class TkrRefKeyDescriptor::ClassInfo{
    {u"TkrRefKeyDescriptor", &TkrBaseKeyDescriptor::ClassInfo, &KeyRegistry},
    &Class::Make<TkrRefKeyDescriptor>};

TkrRefKeyDescriptor::TkrRefKeyDescriptor(TkrDescriptorOwner* aParent) : TkrBaseKeyDescriptor(aParent) {}

// A reference key has no values of its own, but its version number is still part of the stream and
// LoadFromReader insists on it.
void TkrRefKeyDescriptor::SaveToWriter(TkrWriter& aWriter, int32_t aClientVersion) const {
    TkrBaseKeyDescriptor::SaveToWriter(aWriter, aClientVersion);
    aWriter.WriteInteger(1);
}

void TkrRefKeyDescriptor::LoadFromReader(TkrReader& aReader) {
    TkrBaseKeyDescriptor::LoadFromReader(aReader);
    krReadVersion<EkrRefKeyDescriptorException>(aReader, 1, 1);
}

// --- TkrKeyFieldDescriptor ------------------------------------------------------------------------------

const TkrKeyFieldDescriptor::Class TkrKeyFieldDescriptor::ClassInfo{
    {u"TkrKeyFieldDescriptor", &TkrLocalizedDictionaryItem::ClassInfo, &KeyFieldRegistry},
    &Class::Make<TkrKeyFieldDescriptor>};

// With krRelatedFieldNumber the field is found through the surrounding descriptors instead of a
// number, so there is no number to keep in step and no registration.
TkrKeyFieldDescriptor::TkrKeyFieldDescriptor(TkrDescriptorOwner* aParent, int32_t aFieldNumber)
    : TkrLocalizedDictionaryItem(aParent), kfdFieldNumber(aFieldNumber) {
    if (kfdFieldNumber != krRelatedFieldNumber) diAddToFieldChangeNotifies();
}

// Tests the current number, not the one given at construction. That works because SetFieldNumber
// adds or removes the registration whenever the number changes to or from krRelatedFieldNumber.
TkrKeyFieldDescriptor::~TkrKeyFieldDescriptor() {
    if (kfdFieldNumber != krRelatedFieldNumber) diRemoveFromFieldChangeNotifies();
}

// Makes the owning composite key compute its length again at the next request. A key field without
// a parent, or under a parent of another class, has no such cache and is skipped.
void TkrKeyFieldDescriptor::ResetOwnerKeyLen() const noexcept {
    if (const TkrDictionaryItem* parent = ParentItem();
        parent && parent->IsOfClass(TkrCompKeyDescriptor::ClassInfo))
        static_cast<const TkrCompKeyDescriptor*>(parent)->ResetKeyLen();
}

void TkrKeyFieldDescriptor::SetFieldNumber(int32_t aValue) {
    CheckReadOnly();
    if (aValue == kfdFieldNumber) return;
    // Only key fields with a number follow the field list.
    if (kfdFieldNumber == krRelatedFieldNumber) diAddToFieldChangeNotifies();
    // At most one of the two conditions holds, because equal values returned above. Going from
    // field 3 to field 5 meets neither and keeps the existing registration.
    if (aValue == krRelatedFieldNumber) diRemoveFromFieldChangeNotifies();
    kfdFieldNumber = aValue;
    ResetOwnerKeyLen();
}

// Returns null instead of raising when there is no field list or the number lies outside it.
// KeyLength, KeyChars and CanContainNulls all depend on that and give an answer for an unresolved
// field.
TkrFieldDescriptor* TkrKeyFieldDescriptor::FieldAt(int32_t aNumber) const {
    auto* self = const_cast<TkrKeyFieldDescriptor*>(this);
    if (aNumber == krRelatedFieldNumber) return self->FindRelated<TkrFieldDescriptor>();
    const TkrFieldsDescriptor* fields = self->FindRelated<TkrFieldsDescriptor>();
    if (fields == nullptr || aNumber < 0 || aNumber >= fields->FieldCount()) return nullptr;
    return &fields->FieldDescriptor(aNumber);
}

// Looked up anew at each call, so the result follows changes of the field list and no pointer to a
// field is kept.
TkrFieldDescriptor* TkrKeyFieldDescriptor::Field() const { return FieldAt(kfdFieldNumber); }

void TkrKeyFieldDescriptor::SetDesc(std::u16string_view aValue) {
    CheckReadOnly();
    kfdDesc = aValue;
}

void TkrKeyFieldDescriptor::SetKeyFieldEngine(std::u16string_view aValue) {
    CheckReadOnly();
    kfdKeyFieldEngine = aValue;
}

void TkrKeyFieldDescriptor::SetAscend(bool aValue) {
    CheckReadOnly();
    kfdAscend = aValue;
}

// Setting the present value again does nothing, even on a read-only item. Zero or less means no
// override.
void TkrKeyFieldDescriptor::SetOverrideLengthBytes(int32_t aValue) {
    if (aValue == kfdOverrideLengthBytes) return;
    CheckReadOnly();
    ResetOwnerKeyLen();
    kfdOverrideLengthBytes = aValue;
}

void TkrKeyFieldDescriptor::SetOverrideLengthChars(int32_t aValue) {
    if (aValue == kfdOverrideLengthChars) return;
    CheckReadOnly();
    ResetOwnerKeyLen();
    kfdOverrideLengthChars = aValue;
}

void TkrKeyFieldDescriptor::SetNullBehaviour(TkrNullBehaviour aValue) {
    CheckReadOnly();
    kfdNullBehaviour = aValue;
}

// The override can only shorten. For a string field of 30 units, an override of 10 gives 10, while
// 0 or 40 gives 30. Fields of other types give 0.
int32_t TkrKeyFieldDescriptor::KeyChars() const {
    const TkrFieldDescriptor* field = Field();
    if (field == nullptr || !krFieldTypeIn(field->Type(), krStringFieldTypes)) return 0;
    return kfdOverrideLengthChars > 0 && kfdOverrideLengthChars < field->Units() ? kfdOverrideLengthChars
                                                                                 : field->Units();
}

// An unresolved field counts as 0 bytes, so a length is only meaningful once CheckValid has
// accepted the field number.
int32_t TkrKeyFieldDescriptor::KeyLength() const {
    const TkrFieldDescriptor* field = Field();
    if (field == nullptr) return 0;
    const TkrFieldType type = field->Type();
    int32_t length = field->Length();
    if (type == krtByteArray) {
        // For byte arrays the override only shortens: a field of 20 bytes with an override of 8
        // takes 8 bytes, and with 25 it still takes 20.
        if (kfdOverrideLengthBytes > 0 && kfdOverrideLengthBytes < length) length = kfdOverrideLengthBytes;
    } else if (krFieldTypeIn(type, krStringFieldTypes)) {
        // A shortened string takes one unit more than its characters: an override of 10 on 30
        // units gives 11 bytes, or 22 for krtWideString.
        if (kfdOverrideLengthChars > 0 && kfdOverrideLengthChars < field->Units())
            length = (kfdOverrideLengthChars + 1) * (type == krtWideString ? 2 : 1);
        // Here the byte override only lengthens. After the character override gave 11 bytes, a
        // byte override of 16 makes it 16 and one of 8 changes nothing. krtWideString ignores it.
        if (type != krtWideString && kfdOverrideLengthBytes > length) length = kfdOverrideLengthBytes;
    }
    return length;
}

// nbFilterNull settles the answer whatever the field is. Otherwise a field that cannot be found is
// assumed to allow nulls, which is the cautious answer.
bool TkrKeyFieldDescriptor::CanContainNulls() const {
    if (kfdNullBehaviour == nbFilterNull) return false;
    const TkrFieldDescriptor* field = Field();
    return field == nullptr || !field->Required();
}

// Tests the number against the table passed in, which need not be the one this key field belongs
// to.
bool TkrKeyFieldDescriptor::IsValidFor(const TkrBaseTableDescriptor& aTable) const {
    return kfdFieldNumber >= 0 && kfdFieldNumber < aTable.FieldsDescriptor().FieldCount();
}

// The locale of the field is used when the field can be found, so that key and field agree;
// otherwise the inherited lookup decides.
TkrLocaleDescriptor* TkrKeyFieldDescriptor::ldiGetUsedLocaleDescriptor() const {
    if (const TkrFieldDescriptor* field = Field()) return field->UsedLocaleDescriptor();
    return TkrLocalizedDictionaryItem::ldiGetUsedLocaleDescriptor();
}

// Text sorted under one locale version may be out of order under another, so an index over a text
// field has to be rebuilt when the versions differ. Fields of other types do not depend on the
// locale.
bool TkrKeyFieldDescriptor::diRequiresPack() const {
    const TkrLocaleDescriptor* locale = UsedLocaleDescriptor();
    const TkrFieldDescriptor* field = Field();
    return locale != nullptr && field != nullptr && krFieldTypeIn(field->Type(), kTextFieldTypes) &&
           !locale->CurrentLocaleVersionEqualToBuildVersion();
}

void TkrKeyFieldDescriptor::diFieldChangeNotify(bool aBefore, int32_t aOldField, int32_t aNewField) {
    if (kfdFieldNumber == krRelatedFieldNumber) return;
    if (aBefore) {
        // Only the removal of this very field is refused, and only in the call before the change,
        // while the list is still intact. Moves, insertions and removals of other fields pass.
        if (aOldField == kfdFieldNumber && aNewField == -1) {
            const TkrFieldDescriptor* field = Field();
            krRaiseDictionary<EkrKeyFieldDescriptorException>(
                DBIERR_KR_DICT_OBJINUSE, krsdFieldUsedByIndex,
                {field != nullptr ? std::u16string_view(field->Name()) : std::u16string_view()});
        }
        return;
    }
    // The stored number is adjusted only in the call after the change; doing it in both calls
    // would shift it twice.
    krFollowListChange(kfdFieldNumber, aOldField, aNewField);
    ResetOwnerKeyLen();
}

void TkrKeyFieldDescriptor::CheckValid(bool aForBuild) {
    TkrLocalizedDictionaryItem::CheckValid(aForBuild);
    bool valid;
    // A related field must really be found. A plain number is tested against the field list, and
    // without such a list, as in a standalone index, it is accepted as it stands.
    if (kfdFieldNumber == krRelatedFieldNumber) {
        valid = Field() != nullptr;
    } else {
        const TkrFieldsDescriptor* fields = FindRelated<TkrFieldsDescriptor>();
        valid = fields == nullptr || (kfdFieldNumber >= 0 && kfdFieldNumber < fields->FieldCount());
    }
    if (!valid)
        krRaiseDictionary<EkrKeyFieldDescriptorException>(DBIERR_INVALIDDESCNUM, krsdInvalidFieldNumber,
                                                          {kfdFieldNumber});
}

bool TkrKeyFieldDescriptor::IsEqual(const TkrDictionaryItem& aItem) const {
    if (!TkrLocalizedDictionaryItem::IsEqual(aItem)) return false;
    const auto& other = static_cast<const TkrKeyFieldDescriptor&>(aItem);
    return kfdFieldNumber == other.kfdFieldNumber && kfdDesc == other.kfdDesc &&
           krSameAsciiNames(kfdKeyFieldEngine, other.kfdKeyFieldEngine) && kfdAscend == other.kfdAscend &&
           kfdOverrideLengthBytes == other.kfdOverrideLengthBytes &&
           kfdOverrideLengthChars == other.kfdOverrideLengthChars &&
           kfdNullBehaviour == other.kfdNullBehaviour;
}

void TkrKeyFieldDescriptor::SaveToWriter(TkrWriter& aWriter, int32_t aClientVersion) const {
    TkrLocalizedDictionaryItem::SaveToWriter(aWriter, aClientVersion);
    // The peer version picks the layout: 19999 gets version 1, which ends after the sort
    // direction, and 20000 gets version 2 with locale, override lengths and null behaviour.
    const int32_t version = aClientVersion < krClientVersion20000 ? 1 : 2;
    // A peer below 20000 knows neither own locales (but the inline one of the extended form), shortened
    // keys nor another null placement than the first: it would order the index differently.
    if (version == 1 &&
        ((LocaleDescriptor() != nullptr && !IsOfClass(TkrExtTextKeyFieldDescriptor::ClassInfo)) ||
         kfdOverrideLengthBytes > 0 || kfdOverrideLengthChars > 0 || kfdNullBehaviour != nbTop))
        krRaiseDictionary<EkrKeyFieldDescriptorException>(DBIERR_SERVERVERSION);
    aWriter.WriteInteger(version);
    aWriter.WriteString(kfdDesc);
    aWriter.WriteString(kfdKeyFieldEngine);
    aWriter.WriteBoolean(kfdAscend);
    if (version < 2) return;
    ldiSaveToWriter(aWriter, aClientVersion);
    aWriter.WriteInteger(kfdOverrideLengthBytes);
    aWriter.WriteInteger(kfdOverrideLengthChars);
    // Written as a name, so the stream does not depend on the numeric values of the enumeration.
    aWriter.WriteString(krNullBehaviourNames[kfdNullBehaviour]);
}

// Values go in through the setters, so loading into a read-only item raises.
void TkrKeyFieldDescriptor::LoadFromReader(TkrReader& aReader) {
    TkrLocalizedDictionaryItem::LoadFromReader(aReader);
    const int32_t version = krReadVersion<EkrKeyFieldDescriptorException>(aReader, 1, 2);
    SetDesc(aReader.ReadString());
    SetKeyFieldEngine(aReader.ReadString());
    SetAscend(aReader.ReadBoolean());
    // Version 1 says nothing about locale, override lengths or null behaviour, so these keep their
    // present values. In a key field just created by TkrCompKeyDescriptor::LoadFromReader they are
    // the defaults.
    if (version < 2) return;
    if (LocaleDescriptor() != nullptr) RemoveLocaleDescriptor();
    ldiLoadFromReader(aReader);
    SetOverrideLengthBytes(aReader.ReadInteger());
    SetOverrideLengthChars(aReader.ReadInteger());
    TkrNullBehaviour behaviour;
    // An unknown name is an error and not replaced by a default, because a guessed null placement
    // would give the index another order.
    if (!NullBehaviourFromName(aReader.ReadString(), behaviour))
        krRaiseDictionary<EkrKeyFieldDescriptorException>(DBIERR_KR_INCOMPATSTREAM);
    SetNullBehaviour(behaviour);
}

// --- Text key fields ------------------------------------------------------------------------------------

const TkrTextKeyFieldDescriptor::Class TkrTextKeyFieldDescriptor::ClassInfo{
    {u"TkrTextKeyFieldDescriptor", &TkrKeyFieldDescriptor::ClassInfo, &KeyFieldRegistry},
    &Class::Make<TkrTextKeyFieldDescriptor>};

TkrTextKeyFieldDescriptor::TkrTextKeyFieldDescriptor(TkrDescriptorOwner* aParent, int32_t aFieldNumber)
    : TkrKeyFieldDescriptor(aParent, aFieldNumber) {}

void TkrTextKeyFieldDescriptor::SetIgnoreCase(bool aValue) {
    CheckReadOnly();
    tkfIgnoreCase = aValue;
}

bool TkrTextKeyFieldDescriptor::IsEqual(const TkrDictionaryItem& aItem) const {
    return TkrKeyFieldDescriptor::IsEqual(aItem) &&
           tkfIgnoreCase == static_cast<const TkrTextKeyFieldDescriptor&>(aItem).tkfIgnoreCase;
}

// The flag follows the complete part of the base class, under a version number of its own.
void TkrTextKeyFieldDescriptor::SaveToWriter(TkrWriter& aWriter, int32_t aClientVersion) const {
    TkrKeyFieldDescriptor::SaveToWriter(aWriter, aClientVersion);
    aWriter.WriteInteger(1);
    aWriter.WriteBoolean(tkfIgnoreCase);
}

void TkrTextKeyFieldDescriptor::LoadFromReader(TkrReader& aReader) {
    TkrKeyFieldDescriptor::LoadFromReader(aReader);
    krReadVersion<EkrTextKeyFieldDescriptorException>(aReader, 1, 1);
    SetIgnoreCase(aReader.ReadBoolean());
}

const TkrExtTextKeyFieldDescriptor::Class TkrExtTextKeyFieldDescriptor::ClassInfo{
    {u"TkrExtTextKeyFieldDescriptor", &TkrTextKeyFieldDescriptor::ClassInfo, &KeyFieldRegistry},
    &Class::Make<TkrExtTextKeyFieldDescriptor>};

TkrExtTextKeyFieldDescriptor::TkrExtTextKeyFieldDescriptor(TkrDescriptorOwner* aParent, int32_t aFieldNumber)
    : TkrTextKeyFieldDescriptor(aParent, aFieldNumber) {}

void TkrExtTextKeyFieldDescriptor::SaveToWriter(TkrWriter& aWriter, int32_t aClientVersion) const {
    TkrTextKeyFieldDescriptor::SaveToWriter(aWriter, aClientVersion);
    // From 20000 on, the locale has already been written by TkrKeyFieldDescriptor and is written
    // again here, so a reader must consume both.
    if (aClientVersion >= krClientVersion20000) {
        aWriter.WriteInteger(2);
        ldiSaveToWriter(aWriter, aClientVersion);
        return;
    }
    // The inline form of peers below 20000: locale id and the five flags.
    const TkrLocaleDescriptor* locale = LocaleDescriptor();
    // The inline form has no place for a storage code page, so a locale that overrides it cannot
    // be sent to such a peer.
    if (locale != nullptr && locale->OverrideStorageCodepage() != 0)
        krRaiseDictionary<EkrExtTextKeyFieldDescriptorException>(DBIERR_SERVERVERSION);
    aWriter.WriteInteger(1);
    // Locale id 0 stands for no locale; the flags are then all false but still written, which
    // keeps the layout fixed.
    aWriter.WriteInteger(static_cast<int32_t>(locale != nullptr ? locale->Locale() : 0));
    aWriter.WriteBoolean(locale != nullptr && locale->IgnoreKanaType());
    aWriter.WriteBoolean(locale != nullptr && locale->IgnoreNonSpace());
    aWriter.WriteBoolean(locale != nullptr && locale->IgnoreSymbols());
    aWriter.WriteBoolean(locale != nullptr && locale->IgnoreWidth());
    aWriter.WriteBoolean(locale != nullptr && locale->UseStringSort());
}

void TkrExtTextKeyFieldDescriptor::LoadFromReader(TkrReader& aReader) {
    TkrTextKeyFieldDescriptor::LoadFromReader(aReader);
    const int32_t version = krReadVersion<EkrExtTextKeyFieldDescriptorException>(aReader, 1, 2);
    // The base part may already have loaded a locale, so it is removed before the one stored at
    // this level is read.
    if (LocaleDescriptor() != nullptr) RemoveLocaleDescriptor();
    if (version == 2) {
        ldiLoadFromReader(aReader);
        return;
    }
    const auto localeId = static_cast<uint32_t>(aReader.ReadInteger());
    bool flags[5];
    // All five flags are read before the id is tested, because they are in the stream even without
    // a locale and whatever follows must be read from the right place. Their order is that of
    // SaveToWriter.
    for (bool& flag : flags) flag = aReader.ReadBoolean();
    if (localeId == 0) return;
    TkrLocaleDescriptor& locale = AddLocaleDescriptor();
    locale.SetLocale(localeId);
    locale.SetIgnoreKanaType(flags[0]);
    locale.SetIgnoreNonSpace(flags[1]);
    locale.SetIgnoreSymbols(flags[2]);
    locale.SetIgnoreWidth(flags[3]);
    locale.SetUseStringSort(flags[4]);
}

// --- Composite keys -------------------------------------------------------------------------------------

const TkrCompKeyDescriptor::Class TkrCompKeyDescriptor::ClassInfo{
    {u"TkrCompKeyDescriptor", &TkrBaseKeyDescriptor::ClassInfo, &KeyRegistry},
    &Class::Make<TkrCompKeyDescriptor>};

TkrCompKeyDescriptor::TkrCompKeyDescriptor(TkrDescriptorOwner* aParent) : TkrBaseKeyDescriptor(aParent) {}

// The key fields are destroyed while this object, their parent, is still complete.
TkrCompKeyDescriptor::~TkrCompKeyDescriptor() { ckdKeyFields.clear(); }

// The class that Insert uses when its caller names none.
const TkrKeyFieldDescriptor::Class& TkrCompKeyDescriptor::ckdGetKeyFieldDescriptorClass() const noexcept {
    return TkrKeyFieldDescriptor::ClassInfo;
}

// aLast is inclusive. Insert passes the count, so a position at the end is allowed, while Move and
// Delete pass the count less one, which on an empty key refuses even position 0.
void TkrCompKeyDescriptor::CheckPosition(int32_t aInx, int32_t aLast) const {
    if (aInx < 0 || aInx > aLast)
        krRaiseDictionary<EkrCompKeyDescriptorException>(DBIERR_INVALIDDESCNUM, krsdIndexOutOfBounds, {aInx});
}

// The name is resolved once, at the time of the call. The key field stores only the number, which
// then follows the field list.
int32_t TkrCompKeyDescriptor::FieldNumberOf(std::u16string_view aFieldName) {
    return static_cast<const TkrFieldsDescriptor&>(GetRelatedDescriptorOfType(TkrFieldsDescriptor::ClassInfo))
        .GetFieldFromName(aFieldName);
}

// Adding by number or by name ends in the numbered Insert, so the read-only check, the range check
// and the length reset are found there.
TkrKeyFieldDescriptor& TkrCompKeyDescriptor::Add(int32_t aFieldNumber,
                                                 const TkrKeyFieldDescriptor::Class* aClass) {
    return Insert(KeyFieldCount(), aFieldNumber, aClass);
}

TkrKeyFieldDescriptor& TkrCompKeyDescriptor::Add(std::u16string_view aFieldName,
                                                 const TkrKeyFieldDescriptor::Class* aClass) {
    return Add(FieldNumberOf(aFieldName), aClass);
}

TkrKeyFieldDescriptor& TkrCompKeyDescriptor::Insert(int32_t aInx, int32_t aFieldNumber,
                                                    const TkrKeyFieldDescriptor::Class* aClass) {
    CheckReadOnly();
    CheckPosition(aInx, KeyFieldCount());
    const TkrKeyFieldDescriptor::Class& keyFieldClass =
        aClass != nullptr ? *aClass : ckdGetKeyFieldDescriptorClass();
    // The key field is created before the list changes, so a failing Create leaves the list as it
    // was. The list holds pointers, so the returned reference outlives later insertions and moves.
    auto at = ckdKeyFields.insert(ckdKeyFields.begin() + aInx, keyFieldClass.Create(this, aFieldNumber));
    ResetKeyLen();
    return **at;
}

TkrKeyFieldDescriptor& TkrCompKeyDescriptor::Insert(int32_t aInx, std::u16string_view aFieldName,
                                                    const TkrKeyFieldDescriptor::Class* aClass) {
    return Insert(aInx, FieldNumberOf(aFieldName), aClass);
}

void TkrCompKeyDescriptor::Move(int32_t aFrom, int32_t aTo) {
    CheckReadOnly();
    CheckPosition(aFrom, KeyFieldCount() - 1);
    CheckPosition(aTo, KeyFieldCount() - 1);
    // The pointer is taken out before the erase, which would otherwise destroy the key field. aTo
    // counts in the finished list: with fields F0, F1, F2, a move from 0 to 2 gives F1, F2, F0.
    std::unique_ptr<TkrKeyFieldDescriptor> moving = std::move(ckdKeyFields[aFrom]);
    ckdKeyFields.erase(ckdKeyFields.begin() + aFrom);
    ckdKeyFields.insert(ckdKeyFields.begin() + aTo, std::move(moving));
    ResetKeyLen();
}

void TkrCompKeyDescriptor::Delete(int32_t aInx) {
    CheckReadOnly();
    CheckPosition(aInx, KeyFieldCount() - 1);
    // Erasing destroys the key field, whose destructor also ends its registration for field
    // changes.
    ckdKeyFields.erase(ckdKeyFields.begin() + aInx);
    ResetKeyLen();
}

void TkrCompKeyDescriptor::Clear() {
    CheckReadOnly();
    ckdKeyFields.clear();
    ResetKeyLen();
}

// A negative cached value means not computed yet. Threads that find it so may each compute the sum
// and store the same result; relaxed order is enough because no other data is published along with
// the number.
uint32_t TkrCompKeyDescriptor::bkdGetKeyLen() const {
    const int32_t known = ckdKeyLen.load(std::memory_order_relaxed);
    if (known >= 0) return static_cast<uint32_t>(known);
    int64_t length = NullFlagsLength();
    for (const auto& keyField : ckdKeyFields) length += keyField->KeyLength();
    // The sum is built in 64 bits and capped, because a wrapped negative value in the cache would
    // read as not computed and could slip past the limit in CheckValid.
    const auto result = static_cast<int32_t>(std::min<int64_t>(length, std::numeric_limits<int32_t>::max()));
    ckdKeyLen.store(result, std::memory_order_relaxed);
    return static_cast<uint32_t>(result);
}

// A key without fields is not valid for any table; the explicit test is needed because all_of is
// true for an empty range.
bool TkrCompKeyDescriptor::IsValidFor(const TkrBaseTableDescriptor& aTable) const {
    return !ckdKeyFields.empty() && std::all_of(ckdKeyFields.begin(), ckdKeyFields.end(),
                                                [&](const auto& k) { return k->IsValidFor(aTable); });
}

// One field that may hold nulls is enough. An empty key answers false.
bool TkrCompKeyDescriptor::CanContainNulls() const {
    return std::any_of(ckdKeyFields.begin(), ckdKeyFields.end(),
                       [](const auto& k) { return k->CanContainNulls(); });
}

void TkrCompKeyDescriptor::diActivateCaching() {
    if (CacheActive()) return;
    // The length is computed afresh before caching becomes active, so later requests find it ready
    // and no value from before is carried over.
    ResetKeyLen();
    bkdGetKeyLen();
    TkrBaseKeyDescriptor::diActivateCaching();
}

void TkrCompKeyDescriptor::CheckValid(bool aForBuild) {
    TkrBaseKeyDescriptor::CheckValid(aForBuild);
    // Drops the cached value so that the limit below is tested against the fields as they are now.
    ResetKeyLen();
    if (ckdKeyFields.empty())
        krRaiseDictionary<EkrCompKeyDescriptorException>(DBIERR_INVALIDDESC, krsdCompositeKeyRequiresField);
    // Comes before the length test, because a key field with an invalid number would add 0 and
    // make the key look shorter.
    for (const auto& keyField : ckdKeyFields) keyField->CheckValid(aForBuild);
    // A key of exactly 65535 bytes passes, one of 65536 is refused.
    if (const uint32_t length = bkdGetKeyLen(); length > kMaxKeyLength)
        krRaiseDictionary<EkrCompKeyDescriptorException>(DBIERR_INVALIDDESC, kKeyTooLong,
                                                         {length, static_cast<int32_t>(kMaxKeyLength)});
}

bool TkrCompKeyDescriptor::IsEqual(const TkrDictionaryItem& aItem) const {
    if (!TkrBaseKeyDescriptor::IsEqual(aItem)) return false;
    const auto& other = static_cast<const TkrCompKeyDescriptor&>(aItem);
    // Position counts: the same fields in another order make a different key. Giving both ends of
    // both ranges makes keys of different field counts unequal.
    return std::equal(ckdKeyFields.begin(), ckdKeyFields.end(), other.ckdKeyFields.begin(),
                      other.ckdKeyFields.end(), [](const auto& a, const auto& b) { return a->IsEqual(*b); });
}

void TkrCompKeyDescriptor::SaveToWriter(TkrWriter& aWriter, int32_t aClientVersion) const {
    TkrBaseKeyDescriptor::SaveToWriter(aWriter, aClientVersion);
    aWriter.WriteInteger(1);
    aWriter.WriteInteger(KeyFieldCount());
    for (const auto& keyField : ckdKeyFields) {
        // Class name and field number stand ahead of the key field's own part because the loader
        // needs both to create the object before it can load the rest.
        aWriter.WriteString(keyField->ClassType().Name);
        aWriter.WriteInteger(keyField->FieldNumber());
        keyField->SaveToWriter(aWriter, aClientVersion);
    }
}

// The key fields read are appended to those already present, so the key should be empty
// beforehand, as a newly created one is.
void TkrCompKeyDescriptor::LoadFromReader(TkrReader& aReader) {
    TkrBaseKeyDescriptor::LoadFromReader(aReader);
    krReadVersion<EkrCompKeyDescriptorException>(aReader, 1, 1);
    const int32_t count = aReader.ReadInteger();
    for (int32_t i = 0; i < count; ++i) {
        const auto& keyFieldClass = krReadDescriptorClass<EkrCompKeyDescriptorException>(
            aReader, TkrKeyFieldDescriptor::ClassInfo, u"KeyFieldDescriptor");
        const int32_t fieldNumber = aReader.ReadInteger();
        Add(fieldNumber, &keyFieldClass).LoadFromReader(aReader);
    }
}

const TkrNoNullCompKeyDescriptor::Class TkrNoNullCompKeyDescriptor::ClassInfo{
    {u"TkrNoNullCompKeyDescriptor", &TkrCompKeyDescriptor::ClassInfo, &KeyRegistry},
    &Class::Make<TkrNoNullCompKeyDescriptor>};

TkrNoNullCompKeyDescriptor::TkrNoNullCompKeyDescriptor(TkrDescriptorOwner* aParent)
    : TkrCompKeyDescriptor(aParent) {}

// Looks at the fields themselves and not at CanContainNulls, so nbFilterNull does not excuse a
// field that is not required. A field that cannot be found is passed over here.
void TkrNoNullCompKeyDescriptor::CheckValid(bool aForBuild) {
    TkrCompKeyDescriptor::CheckValid(aForBuild);
    for (int32_t i = 0; i < KeyFieldCount(); ++i) {
        const TkrFieldDescriptor* field = KeyFields(i).Field();
        if (field != nullptr && !field->Required())
            krRaiseDictionary<EkrNoNullCompKeyDescriptorException>(DBIERR_INVALIDDESC, krsdFieldNotRequired,
                                                                   {std::u16string_view(field->Name())});
    }
}

void TkrNoNullCompKeyDescriptor::SaveToWriter(TkrWriter& aWriter, int32_t aClientVersion) const {
    TkrCompKeyDescriptor::SaveToWriter(aWriter, aClientVersion);
    aWriter.WriteInteger(1);
}

// The class adds no values; only its version number has to be consumed so that the reader stands
// at the next item.
void TkrNoNullCompKeyDescriptor::LoadFromReader(TkrReader& aReader) {
    TkrCompKeyDescriptor::LoadFromReader(aReader);
    krReadVersion<EkrNoNullCompKeyDescriptorException>(aReader, 1, 1);
}

// --- TkrIndexDescriptor ---------------------------------------------------------------------------------

const TkrIndexDescriptor::Class TkrIndexDescriptor::ClassInfo{
    {u"TkrIndexDescriptor", &TkrDictionaryItem::ClassInfo, &IndexRegistry}, &Class::Make<TkrIndexDescriptor>};

TkrIndexDescriptor::TkrIndexDescriptor(TkrDescriptorOwner* aParent, std::u16string_view aName,
                                       int32_t aFileNumber, const TkrBaseKeyDescriptor::Class* aKeyClass)
    : TkrDictionaryItem(aParent),
      idName(aName),
      idIndexEngine(krDefaultEngineName),
      idFileNumber(aFileNumber) {
    // Tested before anything is registered or created, so a refused name leaves nothing to undo.
    // The file number is not tested here; SetFileNumber, IndexFile and CheckValid do that.
    krCheckIdentifier<EkrIndexDescriptorException>(aName, DBIERR_INVALIDINDEXNAME, false, true);
    const TkrBaseKeyDescriptor::Class& keyClass =
        aKeyClass != nullptr ? *aKeyClass : TkrCompKeyDescriptor::ClassInfo;
    // A class without a Create function, such as TkrBaseKeyDescriptor, can be named but not
    // instantiated.
    if (keyClass.Create == nullptr)
        krRaiseDictionary<EkrIndexDescriptorException>(
            DBIERR_KR_UNSUPDICTDESCR, krsdClassNotSupported,
            {std::u16string_view(u"KeyDescriptor"), keyClass.Name});
    diAddToFileChangeNotifies();
    // The destructor does not run when a constructor throws, so the registration made above must
    // be taken back here.
    try {
        idKeyDescriptor = keyClass.Create(this);
    } catch (...) {
        diRemoveFromFileChangeNotifies();
        throw;
    }
}

TkrIndexDescriptor::~TkrIndexDescriptor() {
    // Undoes the constructor in reverse order: first the key, then the registration.
    idKeyDescriptor.reset();
    diRemoveFromFileChangeNotifies();
}

// Creates an index without a parent. No list numbers it, so the number is set directly from the
// argument. A null aClass means TkrIndexDescriptor, and a null aKeyClass a composite key.
std::unique_ptr<TkrIndexDescriptor> TkrIndexDescriptor::CreateStandalone(
    int32_t aNumber, std::u16string_view aName, int32_t aFileNumber,
    const TkrBaseKeyDescriptor::Class* aKeyClass, const Class* aClass) {
    std::unique_ptr<TkrIndexDescriptor> index =
        (aClass != nullptr ? *aClass : ClassInfo).Create(nullptr, aName, aFileNumber, aKeyClass);
    index->idNumber = aNumber;
    return index;
}

std::unique_ptr<TkrIndexDescriptor> TkrIndexDescriptor::CreateStandaloneFromReader(TkrReader& aReader) {
    const Class& indexClass =
        krReadDescriptorClass<EkrIndexDescriptorException>(aReader, ClassInfo, u"IndexDescriptor");
    const TkrBaseKeyDescriptor::Class& keyClass = krReadDescriptorClass<EkrIndexDescriptorException>(
        aReader, TkrBaseKeyDescriptor::ClassInfo, u"KeyDescriptor");
    // The values are read in separate statements because C++ leaves the evaluation order of
    // function arguments open, while the stream order is fixed by SaveStandalone.
    const int32_t number = aReader.ReadInteger();
    const std::u16string name = aReader.ReadString();
    const int32_t fileNumber = aReader.ReadInteger();
    std::unique_ptr<TkrIndexDescriptor> index =
        CreateStandalone(number, name, fileNumber, &keyClass, &indexClass);
    index->LoadFromReader(aReader);
    return index;
}

// Both class names, the number, the name and the file number come first because the reader needs
// them to construct the index; SaveToWriter carries none of these.
void TkrIndexDescriptor::SaveStandalone(TkrWriter& aWriter, int32_t aVersion) const {
    aWriter.WriteString(ClassType().Name);
    aWriter.WriteString(idKeyDescriptor->ClassType().Name);
    aWriter.WriteInteger(idNumber);
    aWriter.WriteString(idName);
    aWriter.WriteInteger(idFileNumber);
    SaveToWriter(aWriter, aVersion);
}

void TkrIndexDescriptor::SetFileNumber(int32_t aValue) {
    CheckReadOnly();
    // Tested before the assignment, so a refused number leaves the old one in place.
    krCheckFileNumber<EkrIndexDescriptorException>(*this, aValue);
    idFileNumber = aValue;
}

// Null means that no list of files can be reached. With a list, a number that does not fit raises
// instead of returning null.
TkrFileDescriptor* TkrIndexDescriptor::IndexFile() const {
    const TkrFilesDescriptor* files = RelatedFiles(*this);
    if (files == nullptr) return nullptr;
    krCheckFileNumber<EkrIndexDescriptorException>(*this, idFileNumber);
    return &files->FileDescriptor(idFileNumber);
}

void TkrIndexDescriptor::SetDesc(std::u16string_view aValue) {
    CheckReadOnly();
    idDesc = aValue;
}

void TkrIndexDescriptor::SetIndexEngine(std::u16string_view aValue) {
    CheckReadOnly();
    idIndexEngine = aValue;
}

void TkrIndexDescriptor::SetDups(TkrIndexDups aValue) {
    CheckReadOnly();
    idDups = aValue;
}

// Uses the files of the given table, not those of the index's own parent, so an index can be
// tested against another table before it is added there.
bool TkrIndexDescriptor::IsValidFor(const TkrBaseTableDescriptor& aTable) const {
    const TkrFilesDescriptor* files = RelatedFiles(aTable);
    return files != nullptr && idFileNumber >= 0 && idFileNumber < files->FileCount() &&
           idKeyDescriptor->IsValidFor(aTable);
}

void TkrIndexDescriptor::diFileChangeNotify(bool aBefore, int32_t aOldFile, int32_t aNewFile) {
    if (aBefore) {
        // Refuses only the removal of the file this index lies on; moves, insertions and other
        // removals pass, and the number is adjusted in the call after the change.
        if (aOldFile == idFileNumber && aNewFile < 0)
            krRaiseDictionary<EkrIndexDescriptorException>(DBIERR_KR_DICT_OBJINUSE, krsdFileUsedByIndex,
                                                           {aOldFile});
        return;
    }
    krFollowListChange(idFileNumber, aOldFile, aNewFile);
}

void TkrIndexDescriptor::CheckValid(bool aForBuild) {
    TkrDictionaryItem::CheckValid(aForBuild);
    krCheckIdentifier<EkrIndexDescriptorException>(idName, DBIERR_INVALIDINDEXNAME, false, true);
    krCheckFileNumber<EkrIndexDescriptorException>(*this, idFileNumber);
    // The key checks its own key fields in turn, so one call covers the index down to its last
    // field.
    idKeyDescriptor->CheckValid(aForBuild);
}

// idNumber is left out of the comparison, so equal indices may stand at different positions.
bool TkrIndexDescriptor::IsEqual(const TkrDictionaryItem& aItem) const {
    if (!TkrDictionaryItem::IsEqual(aItem)) return false;
    const auto& other = static_cast<const TkrIndexDescriptor&>(aItem);
    return idName == other.idName && krSameAsciiNames(idIndexEngine, other.idIndexEngine) &&
           idDesc == other.idDesc && idFileNumber == other.idFileNumber && idDups == other.idDups &&
           CheckEqual(idKeyDescriptor.get(), other.idKeyDescriptor.get());
}

void TkrIndexDescriptor::SaveToWriter(TkrWriter& aWriter, int32_t aClientVersion) const {
    TkrDictionaryItem::SaveToWriter(aWriter, aClientVersion);
    // idNull cannot be expressed as the boolean of version 1, and a peer below 20400 does not read
    // version 2, so with 20300 this raises.
    if (idDups == idNull && aClientVersion < kClientVersionIndexDupsNull)
        krRaiseDictionary<EkrIndexDescriptorException>(DBIERR_SERVERVERSION);
    // Version 2 is used only for idNull. An index with idNone or idAll keeps the layout that older
    // peers read too.
    const int32_t version = idDups == idNull ? 2 : 1;
    aWriter.WriteInteger(version);
    aWriter.WriteString(idIndexEngine);
    aWriter.WriteString(idDesc);
    if (version == 1)
        aWriter.WriteBoolean(idDups == idAll);
    else
        aWriter.WriteInteger(static_cast<int32_t>(idDups));
    idKeyDescriptor->SaveToWriter(aWriter, aClientVersion);
}

void TkrIndexDescriptor::LoadFromReader(TkrReader& aReader) {
    TkrDictionaryItem::LoadFromReader(aReader);
    const int32_t version = krReadVersion<EkrIndexDescriptorException>(aReader, 1, 2);
    SetIndexEngine(aReader.ReadString());
    SetDesc(aReader.ReadString());
    if (version == 1) {
        SetDups(aReader.ReadBoolean() ? idAll : idNone);
    } else {
        const int32_t dups = aReader.ReadInteger();
        // Tested before the cast, so that a value outside the enumeration never reaches idDups.
        if (dups < idNone || dups > idAll)
            krRaiseDictionary<EkrIndexDescriptorException>(DBIERR_KR_INCOMPATSTREAM);
        SetDups(static_cast<TkrIndexDups>(dups));
    }
    // The key already exists, created by the constructor, and must be of the class that wrote this
    // part. For that reason CreateStandaloneFromReader reads the key class first.
    idKeyDescriptor->LoadFromReader(aReader);
}

}  // namespace kr
