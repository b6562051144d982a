/*
 * Keeps a table's fields together with the record layout they imply: values lie one after another
 * from offset 0, followed by a null bitmap with one bit per field. Adding, inserting, moving or
 * removing a field recomputes numbers, offsets and lengths, and the record functions then address
 * raw buffers through them. Activating the cache fixes the record length and links the fields into
 * a name hash, which holds plain pointers and so must be dropped before fields are freed. Streams
 * carry offsets and lengths too, and loading compares them with what the field types give before
 * accepting them.
 */
#include "engine/dictionary/field_descriptors.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "engine/dictionary/ascii_names.h"
#include "engine/dictionary/default_descriptors.h"
#include "engine/dictionary/descriptor_helpers.h"
#include "engine/dictionary/dictionary_messages.h"
#include "engine/dictionary/validation_descriptors.h"
#include "engine/dictionary/value_conversion.h"
#include "engine/foundation/typed_values.h"
#include "engine/foundation/utils.h"
#include "platform/variant.h"

namespace kr {

namespace {

// ClassInfo stores the address of this function, and the function names the address of ClassInfo.
// Going through a function means that neither needs the other's value while statics are
// initialized.
TkrDescriptorRegistry& FieldDescriptorRegistry() {
    return krFamilyRegistry<TkrFieldDescriptor>({{&TkrFieldDescriptor::ClassInfo}});
}

TkrDescriptorRegistry& FieldsDescriptorRegistry() {
    return krFamilyRegistry<TkrFieldsDescriptor>({{&TkrFieldsDescriptor::ClassInfo}});
}

// Adding 3 and clearing the two low bits gives the next multiple of four: 13 becomes 16, and 16
// stays 16.
constexpr int32_t RoundUp4(int32_t aValue) noexcept { return (aValue + 3) & ~3; }

// A set bit means null. Field 10 is bit 2 of byte 1: 10 >> 3 is 1, and 1 << (10 & 7) is 0x04.
// aBitmap points to the bitmap, not to the record.
void SetNullBit(uint8_t* aBitmap, int32_t aField, bool aNull) noexcept {
    const uint8_t mask = static_cast<uint8_t>(1u << (aField & 7));
    aBitmap[aField >> 3] = aNull ? (aBitmap[aField >> 3] | mask) : (aBitmap[aField >> 3] & ~mask);
}

template <size_t Size>
void StoreFixed(uint8_t* aTarget, const void* aSource) noexcept {
    if (aSource != nullptr)
        std::memcpy(aTarget, aSource, Size);
    else
        std::memset(aTarget, 0, Size);
}
}  // namespace

// The sizes of the numbers, which every copied row writes, are stored without a library call.
void krStoreFieldBytes(uint8_t* aTarget, const void* aSource, int32_t aLength) noexcept {
    // With a constant size the compiler can turn memcpy into a plain load and store, without
    // asking for aligned buffers. A null source stands for a null value and zeroes the bytes, so
    // that null fields have a fixed content.
    switch (aLength) {
        case 1:
            return StoreFixed<1>(aTarget, aSource);
        case 2:
            return StoreFixed<2>(aTarget, aSource);
        case 4:
            return StoreFixed<4>(aTarget, aSource);
        case 8:
            return StoreFixed<8>(aTarget, aSource);
        default:
            if (aSource != nullptr)
                std::memcpy(aTarget, aSource, static_cast<size_t>(aLength));
            else
                std::memset(aTarget, 0, static_cast<size_t>(aLength));
    }
}

namespace {

constexpr std::u16string_view kValidationsRoleWord = u"ValidationsDescriptor";

// Replaces the validations container in aSlot by a new one of aClass (aDefault when none is given); a
// class that cannot be built raises 15499.
TkrDictionaryItem& ReplaceValidations(std::unique_ptr<TkrDictionaryItem>& aSlot,
                                      const TkrValidationsContainerClass* aClass,
                                      const TkrValidationsContainerClass& aDefault,
                                      TkrDictionaryItem* aOwner) {
    const TkrValidationsContainerClass& validationsClass = aClass != nullptr ? *aClass : aDefault;
    // Checked before the old container goes, so a refused class leaves the slot as it was.
    if (validationsClass.Create == nullptr)
        krRaiseDictionary(DBIERR_KR_UNSUPDICTDESCR, krsdClassNotSupported,
                          {kValidationsRoleWord, validationsClass.Name});
    // The old container is freed before its successor is built, so the owner never has two.
    // References to the old one are invalid from here on, and the slot stays empty if Create
    // throws.
    aSlot.reset();
    aSlot = validationsClass.Create(aOwner);
    return *aSlot;
}

}  // namespace

// --- TkrFieldDescriptor -----------------------------------------------------------------------------

const TkrFieldDescriptor::Class TkrFieldDescriptor::ClassInfo{
    {u"TkrFieldDescriptor", &TkrLocalizedDictionaryItem::ClassInfo, &FieldDescriptorRegistry},
    &TkrFieldDescriptor::Class::Make<TkrFieldDescriptor>};

// Units, decimal places and the required flag are only a request: krSetupFieldType takes them by
// reference, may adjust them to the type and derives the length. A bad name or type raises first,
// so the setup runs on a valid type only. Number and offset are not set from arguments; the fields
// descriptor assigns them when it takes the field in.
TkrFieldDescriptor::TkrFieldDescriptor(TkrDescriptorOwner* aParent, std::u16string_view aName,
                                       std::u16string_view aDesc, TkrFieldType aType, int32_t aUnits,
                                       int32_t aDecPl, bool aRequired)
    : TkrLocalizedDictionaryItem(aParent),
      fdName(aName),
      fdNameLowerCase(krAsciiLowerCase(aName)),
      fdDesc(aDesc),
      fdType(aType),
      fdUnits(aUnits),
      fdDecPl(aDecPl),
      fdRequired(aRequired) {
    krCheckIdentifier<EkrFieldDescriptorException>(aName, DBIERR_INVALIDFIELDNAME, false, true);
    if (!krIsValidFieldType(aType)) krRaiseDictionary<EkrFieldDescriptorException>(DBIERR_INVALIDFLDDESC);
    krSetupFieldType(fdType, fdUnits, fdDecPl, fdRequired, fdLength);
}

TkrFieldDescriptor::~TkrFieldDescriptor() {
    // The children were created with this field as their owner, so they are freed while the field
    // is still whole.
    fdDefaultValue.reset();
    fdValidations.reset();
}

void TkrFieldDescriptor::SetupField(TkrFieldType aType, int32_t& aUnits, int32_t& aDecPl, bool& aRequired,
                                    int32_t& aLength) const {
    krSetupFieldType(aType, aUnits, aDecPl, aRequired, aLength);
}

void TkrFieldDescriptor::UpdateSetup() { SetupField(fdType, fdUnits, fdDecPl, fdRequired, fdLength); }

void TkrFieldDescriptor::SetUnits(int32_t aUnits) {
    CheckReadOnly();
    fdUnits = aUnits;
    UpdateSetup();
    // New units can change the length and thereby move every field behind this one, so the whole
    // record is laid out again. Buffers filled under the old layout are not converted. A field
    // outside a fields descriptor only updates itself.
    if (TkrFieldsDescriptor* fields = FindParent<TkrFieldsDescriptor>()) fields->UpdateSetupAndOffsets();
}

void TkrFieldDescriptor::SetDesc(std::u16string_view aDesc) {
    CheckReadOnly();
    fdDesc = aDesc;
}

void TkrFieldDescriptor::SetNoClientAccess(bool aValue) {
    CheckReadOnly();
    fdNoClientAccess = aValue;
}

void TkrFieldDescriptor::ChangeName(std::u16string_view aNewName) {
    CheckReadOnly();
    krCheckIdentifier<EkrFieldDescriptorException>(aNewName, DBIERR_INVALIDFIELDNAME, false, true);
    const auto& fields =
        static_cast<const TkrFieldsDescriptor&>(GetParentOfType(TkrFieldsDescriptor::ClassInfo));
    // The search ignores ASCII case and includes this field, so renaming "Name" to "NAME" raises
    // as well.
    if (fields.GetFieldFromName(aNewName) != -1)
        krRaiseDictionary<EkrFieldDescriptorException>(DBIERR_NAMENOTUNIQUE);
    // Both forms change together, because lookups compare the lowercase one alone.
    fdName = aNewName;
    fdNameLowerCase = krAsciiLowerCase(aNewName);
}

TkrBaseDefaultValueDescriptor& TkrFieldDescriptor::AddDefaultValue(const TkrDescriptorClass* aClass) {
    CheckReadOnly();
    const auto& defaultClass = static_cast<const TkrDefaultValueDescriptorClass&>(
        aClass != nullptr ? *aClass : TkrConstDefaultValueDescriptor::ClassInfo);
    // The cast above is relied on only after InheritsFrom has agreed: the || keeps Create from
    // being read on a class of another family. The old default value is still in place when this
    // raises.
    if (!defaultClass.InheritsFrom(TkrBaseDefaultValueDescriptor::ClassInfo) ||
        defaultClass.Create == nullptr)
        krRaiseDictionary<EkrFieldDescriptorException>(
            DBIERR_KR_UNSUPDICTDESCR, krsdClassNotSupported,
            {std::u16string_view(u"DefaultValueDescriptor"), defaultClass.Name});
    // References returned by an earlier call become invalid here.
    fdDefaultValue.reset();
    fdDefaultValue = defaultClass.Create(this);
    return *fdDefaultValue;
}

void TkrFieldDescriptor::RemoveDefaultValue() {
    CheckReadOnly();
    fdDefaultValue.reset();
}

TkrDictionaryItem& TkrFieldDescriptor::AddValidations(const TkrValidationsContainerClass* aClass) {
    CheckReadOnly();
    return ReplaceValidations(fdValidations, aClass, TkrFieldValidationsDescriptor::ClassInfo, this);
}

void TkrFieldDescriptor::RemoveValidations() {
    CheckReadOnly();
    fdValidations.reset();
}

TkrDictionaryItem& TkrFieldDescriptor::EnsureValidations() {
    // AddValidations, with its read-only check, is reached only when there is no container yet, so
    // a read-only field that has validations still answers them.
    return fdValidations ? *fdValidations : AddValidations();
}

os::Variant TkrFieldDescriptor::GetBufferAsVariant(const uint8_t* aFieldBuffer) const {
    // Only the field's own bytes are seen here. Whether the field is null is recorded in the
    // record's bitmap, which the caller has to test first, as GetFieldByIndexAsVariant does.
    if (aFieldBuffer == nullptr) return os::Variant::Null();
    return VariantFromNative(fdType, UsedStorageCodePage(), fdUnits, fdDecPl, aFieldBuffer, fdLength);
}

void TkrFieldDescriptor::SetBufferAsVariant(uint8_t* aFieldBuffer, const os::Variant& aValue) const {
    // An empty value can only be stored as zeros, since the null bit is out of reach from here;
    // SetFieldByIndexAsVariant handles that case itself.
    if (krVarIsEmpty(aValue)) {
        std::memset(aFieldBuffer, 0, static_cast<size_t>(fdLength));
        return;
    }
    try {
        VariantToNative(fdType, UsedStorageCodePage(), fdUnits, fdDecPl, aValue, aFieldBuffer, fdLength);
    } catch (...) {
        // A failing conversion may have written part of the value. Zeroing leaves no mixture
        // behind, but the previous content is lost too.
        std::memset(aFieldBuffer, 0, static_cast<size_t>(fdLength));
        throw;
    }
}

std::u16string TkrFieldDescriptor::ToString() const {
    std::u16string text = os::Format(u"[%d] %s - %s", {fdNumber, fdName, krFieldTypeShortName(fdType)});
    // Units appear for sized types only, and decimal places for krtFmtBCD only: a sized field 1
    // called Name with 40 units reads "[1] Name - ", the short type name and "(40)".
    if (krFieldTypeIn(fdType, krSizedFieldTypes)) {
        text += u'(';
        text += os::IntToStr(fdUnits);
        if (fdType == krtFmtBCD) {
            text += u',';
            text += os::IntToStr(fdDecPl);
        }
        text += u')';
    }
    return text;
}

bool TkrFieldDescriptor::FindRelatedDescriptorOfType(const TkrDescriptorClass& aClass,
                                                     TkrDictionaryItem*& aDescriptor,
                                                     TkrDictionaryItem* aFrom) {
    // The field's own two children are tried first; the base search runs only when neither
    // answers.
    return krFindRelatedSlot(aClass,
                             {{&TkrBaseDefaultValueDescriptor::ClassInfo, fdDefaultValue.get()},
                              {&TkrFieldValidationsDescriptor::ClassInfo, fdValidations.get()}},
                             aDescriptor) ||
           TkrLocalizedDictionaryItem::FindRelatedDescriptorOfType(aClass, aDescriptor, aFrom);
}

void TkrFieldDescriptor::CheckValid(bool aForBuild) {
    TkrLocalizedDictionaryItem::CheckValid(aForBuild);
    krCheckIdentifier<EkrFieldDescriptorException>(fdName, DBIERR_INVALIDFIELDNAME, false, true);
    // The setup runs on copies, so the field stays untouched. Setup leaves consistent values as
    // they are, which means that any difference shows a field whose stored values do not fit its
    // type, for example after loading.
    int32_t units = fdUnits, decPl = fdDecPl, length = fdLength;
    bool required = fdRequired;
    SetupField(fdType, units, decPl, required, length);
    // Raises at once, so only the first mismatch is reported.
    const auto wrong = [&](std::u16string_view aFormat, std::initializer_list<os::FormatArg> aArgs) {
        krRaiseDictionary<EkrFieldDescriptorException>(DBIERR_INVALIDRECSTRUCT, aFormat, aArgs);
    };
    if (units != fdUnits) wrong(krsdFieldUnitsWrong, {fdNumber, fdName, units, fdUnits});
    if (decPl != fdDecPl) wrong(krsdFieldDecPlWrong, {fdNumber, fdName, decPl, fdDecPl});
    if (required != fdRequired) {
        const std::u16string_view expected = required ? u"True" : u"False";
        const std::u16string_view found = fdRequired ? u"True" : u"False";
        wrong(krsdFieldRequiredWrong, {fdNumber, fdName, expected, found});
    }
    if (length != fdLength) wrong(krsdFieldLengthWrong, {fdNumber, fdName, length, fdLength});
    if (fdDefaultValue) fdDefaultValue->CheckValid(aForBuild);
    if (fdValidations) fdValidations->CheckValid(aForBuild);
    if (fdType == krtAutoInc || krIsBlobFieldType(fdType)) {
        diRequireStorageFor(fdType);
    } else if (fdType == krtInterval) {
        // An interval field is refused here whatever its units are.
        krRaiseDictionary<EkrFieldDescriptorException>(DBIERR_INVALIDFLDDESC, krsdIntervalNotSupported);
    } else if ((fdType == krtByteArray || krFieldTypeIn(fdType, krStringFieldTypes)) && fdUnits <= 0) {
        // NewField turns away negative lengths only, so a field with zero units can get as far as
        // this check.
        krRaiseDictionary<EkrFieldDescriptorException>(DBIERR_INVALIDFLDDESC, krsdUnitsMustBePositive);
    }
}

bool TkrFieldDescriptor::IsEqual(const TkrDictionaryItem& aItem) const {
    if (!TkrLocalizedDictionaryItem::IsEqual(aItem)) return false;
    const auto& other = static_cast<const TkrFieldDescriptor&>(aItem);
    // Names are compared exactly, so "ID" and "Id" differ here although lookups treat them as the
    // same name. The offset counts and the number does not, so equal fields behind different
    // predecessors are unequal when their offsets differ.
    return fdName == other.fdName && fdDesc == other.fdDesc && fdType == other.fdType &&
           fdUnits == other.fdUnits && fdDecPl == other.fdDecPl && fdOffset == other.fdOffset &&
           fdLength == other.fdLength && fdRequired == other.fdRequired &&
           CheckEqual(fdDefaultValue.get(), other.fdDefaultValue.get()) &&
           CheckEqual(fdValidations.get(), other.fdValidations.get()) &&
           fdNoClientAccess == other.fdNoClientAccess;
}

// Writes what follows the field's entry. Name, type, units and the like are in the entry that the
// fields descriptor writes before, because the reader needs them to construct the field.
void TkrFieldDescriptor::SaveToWriter(TkrWriter& aWriter, int32_t aClientVersion) const {
    TkrLocalizedDictionaryItem::SaveToWriter(aWriter, aClientVersion);
    // Layout 2, which has the locale part but no validations, is no longer chosen for writing, yet
    // LoadFromReader still accepts it.
    const int32_t version = aClientVersion < krClientVersion20000 ? 1 : 3;
    // Layout 1 has no place for either of these, so the save is refused instead of dropping them
    // silently.
    if (version == 1 && (LocaleDescriptor() != nullptr || fdValidations))
        krRaiseDictionary<EkrFieldDescriptorException>(DBIERR_SERVERVERSION);
    aWriter.WriteInteger(version);
    // The order from here on has to stay the same as in LoadFromReader, since the values carry no
    // names.
    aWriter.WriteInteger(fdOffset);
    aWriter.WriteInteger(fdLength);
    krWriteOptionalDescriptor(aWriter, fdDefaultValue.get(), aClientVersion);
    aWriter.WriteBoolean(fdNoClientAccess);
    if (version >= 2) ldiSaveToWriter(aWriter, aClientVersion);
    if (version >= 3) krWriteOptionalDescriptor(aWriter, fdValidations.get(), aClientVersion);
}

void TkrFieldDescriptor::LoadFromReader(TkrReader& aReader) {
    TkrLocalizedDictionaryItem::LoadFromReader(aReader);
    using E = EkrFieldDescriptorException;
    const int32_t version = krReadVersion<E>(aReader, 1, 3);
    // Offset and length are taken as they come. TkrFieldsDescriptor::LoadFromReader holds them
    // against the type and the record afterwards.
    fdOffset = aReader.ReadInteger();
    fdLength = aReader.ReadInteger();
    // The stream may carry no default value, and an old one would then survive the load.
    fdDefaultValue.reset();
    // The callback builds the object through AddDefaultValue, so a class named in the stream
    // passes the same checks as one given by a caller.
    krReadOptionalDescriptor<E>(aReader, TkrBaseDefaultValueDescriptor::ClassInfo, u"DefaultValueDescriptor",
                                [this](const TkrDefaultValueDescriptorClass* aClass) -> TkrDictionaryItem& {
                                    return AddDefaultValue(aClass);
                                });
    fdNoClientAccess = aReader.ReadBoolean();
    if (version >= 2) {
        if (LocaleDescriptor() != nullptr) RemoveLocaleDescriptor();
        ldiLoadFromReader(aReader);
    }
    // Done for every version, because layouts 1 and 2 say nothing about validations and must leave
    // none behind.
    fdValidations.reset();
    if (version >= 3)
        krReadOptionalDescriptor<E>(aReader, TkrFieldValidationsDescriptor::ClassInfo, kValidationsRoleWord,
                                    [this](const TkrValidationsContainerClass* aClass) -> TkrDictionaryItem& {
                                        return AddValidations(aClass);
                                    });
}

// --- TkrFieldsDescriptor ----------------------------------------------------------------------------

const TkrFieldsDescriptor::Class TkrFieldsDescriptor::ClassInfo{
    {u"TkrFieldsDescriptor", &TkrDictionaryItem::ClassInfo, &FieldsDescriptorRegistry},
    &TkrFieldsDescriptor::Class::Make<TkrFieldsDescriptor>};

TkrFieldsDescriptor::TkrFieldsDescriptor(TkrDescriptorOwner* aParent) : TkrDictionaryItem(aParent) {}

TkrFieldsDescriptor::~TkrFieldsDescriptor() {
    // The buckets point to the fields without owning them, so they go first.
    DropHashBuckets();
    fFields.clear();
    fsdValidations.reset();
}

// Undoes what diActivateCaching linked. The empty list also tells GetFieldFromNameFast to search
// the fields one by one.
void TkrFieldsDescriptor::DropHashBuckets() noexcept {
    fsdFieldHashList.clear();
    for (auto& field : fFields) field->fdSameHashNext = nullptr;
}

int32_t TkrFieldsDescriptor::DictionaryVersion() const {
    const IkrDictionaryRoot* root = DictionaryRoot();
    // The version decides where the null bitmap starts, so a fields descriptor without a
    // dictionary above it cannot work out its layout and raises.
    if (root == nullptr)
        krRaiseDictionary<EkrFieldsDescriptorException>(DBIERR_OBJNOTFOUND, krsdNoParentOfType,
                                                        {std::u16string_view(u"TkrDataDictionary")});
    return root->ddVersion();
}

int32_t TkrFieldsDescriptor::ComputeRecordLength() const {
    // In version 1 fsdLogRecLenAlign holds the unpadded length, so the padding is added here. With
    // 13 bytes of fields the bitmap starts at 13 in version 1 and at 16 in later ones, but both
    // records are 16 bytes plus the bitmap size long.
    const int32_t base = DictionaryVersion() == 1 ? RoundUp4(fsdLogRecLen) : fsdLogRecLenAlign;
    return base + krNullBitmapSize(FieldCount());
}

int32_t TkrFieldsDescriptor::RecordLength() const {
    // The cached number is not refreshed by layout changes, so it holds only as long as the fields
    // stay as they were at activation.
    return CacheActive() ? fsdCachedGetRecordLength : ComputeRecordLength();
}

void TkrFieldsDescriptor::AlignByVersion() {
    // This value is the offset of the null bitmap in each record, so changing the rule would make
    // existing records unreadable.
    fsdLogRecLenAlign = DictionaryVersion() == 1 ? fsdLogRecLen : RoundUp4(fsdLogRecLen);
}

void TkrFieldsDescriptor::UpdateLogRecLenAlign() noexcept { fsdLogRecLenAlign = RoundUp4(fsdLogRecLen); }

// Renumbers and re-places the fields from aFrom on; those before it must already be right. With
// lengths 4, 40 and 2, removing field 1 calls this with 1: the offset starts at 0 + 4, the last
// field becomes number 1 at offset 4, and the record length becomes 6.
void TkrFieldsDescriptor::Relayout(int32_t aFrom) {
    int64_t offset = aFrom > 0 ? int64_t{fFields[aFrom - 1]->fdOffset} + fFields[aFrom - 1]->fdLength : 0;
    for (int32_t i = aFrom; i < FieldCount(); ++i) {
        fFields[i]->fdNumber = i;
        fFields[i]->fdOffset = static_cast<int32_t>(offset);
        offset += fFields[i]->fdLength;
    }
    fsdLogRecLen = static_cast<int32_t>(offset);
    AlignByVersion();
}

std::unique_ptr<TkrFieldDescriptor> TkrFieldsDescriptor::NewField(std::u16string_view aName,
                                                                  std::u16string_view aDesc,
                                                                  TkrFieldType aType, int32_t aUnits,
                                                                  int32_t aDecPl, bool aRequired,
                                                                  const TkrFieldDescriptor::Class* aClass) {
    const TkrFieldDescriptor::Class& fieldClass = aClass != nullptr ? *aClass : TkrFieldDescriptor::ClassInfo;
    std::unique_ptr<TkrFieldDescriptor> field =
        fieldClass.Create(this, aName, aDesc, aType, aUnits, aDecPl, aRequired);
    // A negative length (negative units of a sized type) or a record beyond 2 GB would lay fields over
    // each other or past the buffer.
    if (field->fdLength < 0)
        krRaiseDictionary<EkrFieldsDescriptorException>(DBIERR_INVALIDFLDDESC, krsdUnitsMustBePositive);
    // The 3 leaves room for padding to a multiple of four, and the bitmap is sized with the new
    // field included. The sum is made in 64 bits, so it cannot wrap before the comparison. The
    // field is not in the list yet, so raising leaves the list unchanged.
    if (int64_t{fsdLogRecLen} + field->fdLength + 3 + krNullBitmapSize(FieldCount() + 1) >
        std::numeric_limits<int32_t>::max())
        krRaiseDictionary<EkrFieldsDescriptorException>(DBIERR_INVALIDRECSTRUCT);
    return field;
}

TkrFieldDescriptor& TkrFieldsDescriptor::AddField(std::u16string_view aName, std::u16string_view aDesc,
                                                  TkrFieldType aType, int32_t aUnits, int32_t aDecPl,
                                                  bool aRequired, const TkrFieldDescriptor::Class* aClass) {
    CheckReadOnly();
    krCheckIdentifier<EkrFieldsDescriptorException>(aName, DBIERR_INVALIDFIELDNAME, false, true);
    // -1 means that no field has the name. ASCII case is ignored, so "id" collides with "ID".
    if (GetFieldFromName(aName) != -1)
        krRaiseDictionary<EkrFieldsDescriptorException>(DBIERR_NAMENOTUNIQUE, krsdDuplicatedFieldName,
                                                        {aName});
    DictionaryVersion();  // fails before anything changes when there is no dictionary above
    std::unique_ptr<TkrFieldDescriptor> field =
        NewField(aName, aDesc, aType, aUnits, aDecPl, aRequired, aClass);
    // Appending shifts no other field: the new one starts where the record ended so far, and no
    // change notification is sent.
    field->fdNumber = FieldCount();
    field->fdOffset = fsdLogRecLen;
    fsdLogRecLen += field->fdLength;
    fFields.push_back(std::move(field));
    AlignByVersion();
    // The reference survives later growth of the list, because the vector moves the pointers and
    // not the fields.
    return *fFields.back();
}

TkrFieldDescriptor& TkrFieldsDescriptor::InsertFieldAt(int32_t aInx, std::u16string_view aName,
                                                       std::u16string_view aDesc, TkrFieldType aType,
                                                       int32_t aUnits, int32_t aDecPl, bool aRequired,
                                                       const TkrFieldDescriptor::Class* aClass) {
    CheckReadOnly();
    krCheckIdentifier<EkrFieldsDescriptorException>(aName, DBIERR_INVALIDFIELDNAME, false, true);
    if (aInx < 0 || aInx > FieldCount())
        krRaiseDictionary<EkrFieldsDescriptorException>(DBIERR_INVALIDDESCNUM, krsdIndexOutOfBounds, {aInx});
    // Sent while the old numbers still apply, so that listeners can look at the fields as they
    // were.
    fsdFieldChangeNotification(true, -1, aInx);
    TkrFieldDescriptor& field = AddField(aName, aDesc, aType, aUnits, aDecPl, aRequired, aClass);
    // At the end of the list no existing number has shifted, so the second notification is left
    // out, as in RemoveField for the last field.
    if (field.fdNumber == aInx) return field;
    // The new field was appended and is now rotated into place: inserting X at 1 into A B C goes
    // from A B C X to A X B C.
    std::rotate(fFields.begin() + aInx, fFields.end() - 1, fFields.end());
    Relayout(aInx);
    fsdFieldChangeNotification(false, -1, aInx);
    return field;
}

void TkrFieldsDescriptor::MoveField(int32_t aFrom, int32_t aTo) {
    CheckReadOnly();
    const auto inRange = [this](int32_t i) { return i >= 0 && i < FieldCount(); };
    // When both numbers are out of range, the message names aFrom.
    if (!inRange(aFrom) || !inRange(aTo))
        krRaiseDictionary<EkrFieldsDescriptorException>(DBIERR_INVALIDDESCNUM, krsdIndexOutOfBounds,
                                                        {inRange(aFrom) ? aTo : aFrom});
    if (aFrom == aTo) return;
    fsdFieldChangeNotification(true, aFrom, aTo);
    std::unique_ptr<TkrFieldDescriptor> moving = std::move(fFields[aFrom]);
    fFields.erase(fFields.begin() + aFrom);
    // aTo is the position after the move. Moving 0 to 2 in A B C D leaves B C D after the erase
    // and B C A D after the insert.
    fFields.insert(fFields.begin() + aTo, std::move(moving));
    // Fields below the smaller of the two positions keep their numbers and offsets.
    Relayout(std::min(aFrom, aTo));
    fsdFieldChangeNotification(false, aFrom, aTo);
}

void TkrFieldsDescriptor::RemoveField(int32_t aInx) {
    CheckReadOnly();
    // A number out of range is ignored here, whereas InsertFieldAt and MoveField raise.
    if (aInx < 0 || aInx >= FieldCount()) return;
    fsdFieldChangeNotification(true, aInx, -1);
    const bool fieldsFollow = aInx < FieldCount() - 1;
    // Holding the field in a local keeps it alive until the function ends, beyond the second
    // notification.
    std::unique_ptr<TkrFieldDescriptor> removed = std::move(fFields[aInx]);
    fFields.erase(fFields.begin() + aInx);
    // When the last field went, the loop in Relayout has nothing to do, but the record length
    // still shrinks to the end of the new last field, or to 0.
    Relayout(aInx);
    if (fieldsFollow) fsdFieldChangeNotification(false, aInx, -1);
}

void TkrFieldsDescriptor::Clear(bool aNotify) {
    CheckReadOnly();
    fsdValidations.reset();
    const int32_t count = FieldCount();
    // Announced from the last field down, so that each removal leaves the numbers of the fields
    // still to be announced valid. The first round runs while all fields exist, the second when
    // all are gone.
    if (aNotify)
        for (int32_t i = count - 1; i >= 0; --i) fsdFieldChangeNotification(true, i, -1);
    fsdLogRecLen = 0;
    fsdLogRecLenAlign = 0;
    // The hash chains point into the fields, so they are cut before the fields are freed.
    DropHashBuckets();
    fFields.clear();
    if (aNotify)
        for (int32_t i = count - 1; i >= 0; --i) fsdFieldChangeNotification(false, i, -1);
}

void TkrFieldsDescriptor::UpdateSetupAndOffsets() {
    int64_t offset = 0;
    for (auto& field : fFields) {
        field->fdOffset = static_cast<int32_t>(offset);
        // The setup may change the length, so it has to run before the length is added to the
        // offset of the next field. Numbers stay, as no field changes its place.
        field->UpdateSetup();
        offset += field->fdLength;
    }
    fsdLogRecLen = static_cast<int32_t>(offset);
    UpdateLogRecLenAlign();
}

int32_t TkrFieldsDescriptor::GetFieldFromName(std::u16string_view aName) const {
    // Field names are identifiers: never longer than 128 characters, so the lowered name fits here.
    if (aName.size() > krMaxIdentLength) return -1;
    char16_t lower[krMaxIdentLength];
    // Lowering into a stack buffer avoids an allocation for each lookup. Only ASCII letters are
    // folded, in keeping with fdNameLowerCase.
    for (size_t i = 0; i < aName.size(); ++i) lower[i] = krAsciiLower(aName[i]);
    return GetFieldFromNameFast(std::u16string_view(lower, aName.size()));
}

// aLowerName must already be in lowercase: it is compared as it is, and a capital letter would
// make the search miss.
int32_t TkrFieldsDescriptor::GetFieldFromNameFast(std::u16string_view aLowerName) const noexcept {
    // The list is empty while caching is off and also for a cached table without fields, which
    // keeps the modulo below from dividing by zero.
    if (!fsdFieldHashList.empty()) {
        // Hash and modulo must be the same as in diActivateCaching, or names would be sought in
        // the wrong bucket.
        const uint32_t bucket = krCalcStrELFHash(aLowerName) % fsdFieldHashList.size();
        // Different names can share a bucket, so the full name decides.
        for (const TkrFieldDescriptor* f = fsdFieldHashList[bucket]; f != nullptr; f = f->fdSameHashNext)
            if (f->fdNameLowerCase == aLowerName) return f->fdNumber;
        return -1;
    }
    for (int32_t i = 0; i < FieldCount(); ++i)
        if (fFields[i]->fdNameLowerCase == aLowerName) return i;
    return -1;
}

// The names are copies, but the pointers are borrowed and become invalid when their field is
// removed or the list is cleared.
std::vector<std::pair<std::u16string, TkrFieldDescriptor*>> TkrFieldsDescriptor::GetFields() const {
    std::vector<std::pair<std::u16string, TkrFieldDescriptor*>> fields;
    fields.reserve(fFields.size());
    for (const auto& field : fFields) fields.emplace_back(field->fdName, field.get());
    return fields;
}

void TkrFieldsDescriptor::RaiseFieldIndex(int32_t aField) const {
    krRaiseDictionary<EkrFieldsDescriptorException>(DBIERR_INVALIDDESCNUM, krsdIndexOutOfBounds, {aField});
}

void TkrFieldsDescriptor::InitRecord(uint8_t* aData) const {
    if (aData == nullptr || fFields.empty()) return;
    // Clearing the whole record first gives padding and unused bytes a fixed content too.
    std::memset(aData, 0, static_cast<size_t>(RecordLength()));
    // A set bit means null, so a new record starts with every field null. With 10 fields two bytes
    // are set, and the upper six bits of the second belong to no field.
    std::memset(aData + fsdLogRecLenAlign, 0xFF, static_cast<size_t>((FieldCount() + 7) / 8));
}

bool TkrFieldsDescriptor::IsRecordFieldNull(int32_t aField, const uint8_t* aData) const {
    CheckFieldIndex(aField);
    return IsRecordFieldNullFast(aField, aData);
}

void TkrFieldsDescriptor::GetRecordField(int32_t aField, const uint8_t* aData, bool& aIsNull,
                                         void* aValue) const {
    CheckFieldIndex(aField);
    aIsNull = IsRecordFieldNullFast(aField, aData);
    // With a null aValue the call is a mere null test. For a null field the target keeps its old
    // content, so callers must look at aIsNull first. Otherwise aValue needs room for fdLength
    // bytes.
    if (!aIsNull && aValue != nullptr) {
        const TkrFieldDescriptor& f = *fFields[aField];
        std::memcpy(aValue, aData + f.fdOffset, static_cast<size_t>(f.fdLength));
    }
}

void TkrFieldsDescriptor::SetRecordField(int32_t aField, uint8_t* aData, const void* aValue) const {
    CheckFieldIndex(aField);
    const TkrFieldDescriptor& f = *fFields[aField];
    // A null aValue sets the null bit here and zeroes the field's bytes in the next statement, so
    // bitmap and value change together.
    SetNullBit(aData + fsdLogRecLenAlign, aField, aValue == nullptr);
    krStoreFieldBytes(aData + f.fdOffset, aValue, f.fdLength);
}

void TkrFieldsDescriptor::SetRecordFieldNull(int32_t aField, uint8_t* aData, bool aIsNull) const {
    CheckFieldIndex(aField);
    SetNullBit(aData + fsdLogRecLenAlign, aField, aIsNull);
    // Setting null wipes the value. Clearing the null bit leaves the bytes alone, so a field that
    // was null before then reads as zeros until a value is stored.
    if (aIsNull) krStoreFieldBytes(aData + fFields[aField]->fdOffset, nullptr, fFields[aField]->fdLength);
}

const uint8_t* TkrFieldsDescriptor::GetRecordFieldForFilter(int32_t aField,
                                                            const uint8_t* aData) const noexcept {
    if (IsRecordFieldNullFast(aField, aData)) return nullptr;
    return aData + fFields[aField]->fdOffset;
}

bool TkrFieldsDescriptor::GetRecordFieldForFilter(int32_t aField, const uint8_t* aData, TkrFieldType& aType,
                                                  int32_t& aSize, const uint8_t*& aValue) const noexcept {
    if (aField < 0 || aField >= FieldCount()) return false;
    // Type and size are filled in even when the field is null and the result is false; a number
    // out of range leaves all outputs untouched.
    aType = fFields[aField]->fdType;
    aSize = fFields[aField]->fdLength;
    aValue = GetRecordFieldForFilter(aField, aData);
    return aValue != nullptr;
}

bool TkrFieldsDescriptor::GetFieldForFilter(int32_t aField, std::u16string_view, const uint8_t* aData,
                                            TkrFieldType& aType, int32_t& aSize, bool& aIsNull,
                                            const uint8_t*& aValue, uint16_t& aCodePage) const {
    if (aField < 0 || aField >= FieldCount()) return false;
    const TkrFieldDescriptor& f = *fFields[aField];
    aType = f.fdType;
    // Here the size is given in units, not in bytes as in the overload above, and a null field is
    // no failure: it returns true with aIsNull set.
    aSize = f.fdUnits;
    aCodePage = f.UsedStorageCodePage();
    aIsNull = IsRecordFieldNullFast(aField, aData);
    aValue = aData != nullptr ? aData + f.fdOffset : nullptr;
    if (aData != nullptr && f.fdType == krtShortString) {
        // The length byte never claims more characters than the field holds.
        aSize = std::min<int32_t>(aValue[0], f.fdLength - 1);
        // The value handed out starts behind the length byte. In a field of 21 bytes, a length
        // byte of 200 is cut to 20.
        ++aValue;
    }
    return true;
}

os::Variant TkrFieldsDescriptor::GetFieldAsVariant(const uint8_t* aBuffer, int32_t aField) const {
    return GetFieldByIndexAsVariant(aBuffer, aField);
}

os::Variant TkrFieldsDescriptor::GetFieldByIndexAsVariant(const uint8_t* aRecordBuffer,
                                                          int32_t aIndex) const {
    CheckFieldIndex(aIndex);
    // Tested before the conversion, as the zero bytes of a null field would otherwise come out as
    // a value.
    if (IsRecordFieldNullFast(aIndex, aRecordBuffer)) return os::Variant::Null();
    const TkrFieldDescriptor& f = *fFields[aIndex];
    return f.GetBufferAsVariant(aRecordBuffer + f.fdOffset);
}

void TkrFieldsDescriptor::SetFieldByIndexAsVariant(uint8_t* aRecordBuffer, int32_t aIndex,
                                                   const os::Variant& aValue) const {
    if (krVarIsEmpty(aValue)) {
        // SetRecordFieldNull checks the index itself, so the check below is needed only for the
        // other path.
        SetRecordFieldNull(aIndex, aRecordBuffer, true);
        return;
    }
    CheckFieldIndex(aIndex);
    const TkrFieldDescriptor& f = *fFields[aIndex];
    f.SetBufferAsVariant(aRecordBuffer + f.fdOffset, aValue);
    // The bit is cleared only after the conversion has succeeded. If it throws, the field keeps
    // its former null state while its bytes are zeroed.
    SetNullBit(aRecordBuffer + fsdLogRecLenAlign, aIndex, false);
}

os::Variant TkrFieldsDescriptor::GetFieldByNameAsVariant(const uint8_t* aRecordBuffer,
                                                         std::u16string_view aName) const {
    // An unknown name arrives as -1 and is caught by the index check of the called method.
    return GetFieldByIndexAsVariant(aRecordBuffer, GetFieldFromName(aName));
}

void TkrFieldsDescriptor::SetFieldByNameAsVariant(uint8_t* aRecordBuffer, std::u16string_view aName,
                                                  const os::Variant& aValue) const {
    const int32_t index = GetFieldFromName(aName);
    CheckFieldIndex(index);
    SetFieldByIndexAsVariant(aRecordBuffer, index, aValue);
}

bool TkrFieldsDescriptor::HasAutoIncField(int32_t& aField) const noexcept {
    // The output parameter is also the loop counter, so without a match it ends at FieldCount().
    // It is a field number only when the result is true.
    for (aField = 0; aField < FieldCount(); ++aField)
        if (fFields[aField]->fdType == krtAutoInc) return true;
    return false;
}

bool TkrFieldsDescriptor::HasRecRevField(int32_t& aField) const noexcept {
    for (aField = 0; aField < FieldCount(); ++aField)
        if (fFields[aField]->fdType == krtRecRev) return true;
    return false;
}

bool TkrFieldsDescriptor::HasBlobFields(std::vector<int32_t>* aBlobFields) const {
    if (aBlobFields != nullptr) aBlobFields->clear();
    bool any = false;
    for (int32_t i = 0; i < FieldCount(); ++i) {
        if (!krIsBlobFieldType(fFields[i]->fdType)) continue;
        // Without a list the first BLOB field settles the answer; with one, the search goes on to
        // collect all numbers in ascending order.
        if (aBlobFields == nullptr) return true;
        aBlobFields->push_back(i);
        any = true;
    }
    return any;
}

// Tests whether two tables store their fields alike, whatever the fields are called. Equal lengths
// in the same order give equal offsets.
bool TkrFieldsDescriptor::HasSameFields(const TkrFieldsDescriptor& aSource,
                                        std::vector<int32_t>* aBlobFields) const {
    if (FieldCount() != aSource.FieldCount()) return false;
    if (aBlobFields != nullptr) aBlobFields->clear();
    for (int32_t i = 0; i < FieldCount(); ++i) {
        const TkrFieldDescriptor& a = *fFields[i];
        const TkrFieldDescriptor& b = *aSource.fFields[i];
        if (a.fdLength != b.fdLength || !krFieldTypesSameStorage(a.fdType, b.fdType)) return false;
        // A later mismatch returns false with the numbers found so far still in the list, so the
        // list counts only when the result is true.
        if (aBlobFields != nullptr && krIsBlobFieldType(a.fdType)) aBlobFields->push_back(i);
    }
    return true;
}

std::u16string TkrFieldsDescriptor::RecordBufferToString(const uint8_t* aRecordBuffer) const {
    std::u16string text;
    for (int32_t i = 0; i < FieldCount(); ++i) {
        text += fFields[i]->fdName;
        text += u": ";
        // Null fields print a marker instead of a value, as in "ID: 5" followed by "Name: <?>",
        // each on its own line.
        if (IsRecordFieldNullFast(i, aRecordBuffer))
            text += u"<?>";
        else
            text += os::VarToStr(GetFieldByIndexAsVariant(aRecordBuffer, i));
        text += u"\r\n";
    }
    return text;
}

TkrDictionaryItem& TkrFieldsDescriptor::AddValidations(const TkrValidationsContainerClass* aClass) {
    CheckReadOnly();
    return ReplaceValidations(fsdValidations, aClass, TkrFieldsValidationsDescriptor::ClassInfo, this);
}

void TkrFieldsDescriptor::RemoveValidations() {
    CheckReadOnly();
    fsdValidations.reset();
}

TkrDictionaryItem& TkrFieldsDescriptor::EnsureValidations() {
    return fsdValidations ? *fsdValidations : AddValidations();
}

// An old number of -1 announces an insertion and a new number of -1 a removal; with both given the
// field moves. aBefore tells whether the list still has its old order.
void TkrFieldsDescriptor::fsdFieldChangeNotification(bool aBefore, int32_t aOldField, int32_t aNewField) {
    fsdFieldChangeNotifies.Notify(
        [&](TkrDictionaryItem* item) { item->diFieldChangeNotify(aBefore, aOldField, aNewField); });
}

void TkrFieldsDescriptor::diActivateCaching() {
    // A second activation would only rebuild the same chains.
    if (CacheActive()) return;
    // Stored before the base call, so that the length is in place by the time CacheActive answers
    // true.
    fsdCachedGetRecordLength = ComputeRecordLength();
    TkrDictionaryItem::diActivateCaching();
    // There is one bucket per field, and fields that share a bucket are chained through
    // fdSameHashNext, the latest at the front. The chain lives in the fields themselves, so no
    // nodes are allocated.
    fsdFieldHashList.assign(fFields.size(), nullptr);
    for (auto& field : fFields) {
        const uint32_t bucket = krCalcStrELFHash(field->fdNameLowerCase) % fsdFieldHashList.size();
        field->fdSameHashNext = fsdFieldHashList[bucket];
        fsdFieldHashList[bucket] = field.get();
    }
}

void TkrFieldsDescriptor::diDeactivateCaching() {
    // Lookups fall back to the linear search from here on, which gives the same answers.
    DropHashBuckets();
    TkrDictionaryItem::diDeactivateCaching();
}

bool TkrFieldsDescriptor::FindRelatedDescriptorOfType(const TkrDescriptorClass& aClass,
                                                      TkrDictionaryItem*& aDescriptor,
                                                      TkrDictionaryItem* aFrom) {
    return krFindRelatedSlot(aClass, {{&TkrFieldsValidationsDescriptor::ClassInfo, fsdValidations.get()}},
                             aDescriptor) ||
           TkrDictionaryItem::FindRelatedDescriptorOfType(aClass, aDescriptor, aFrom);
}

void TkrFieldsDescriptor::CheckValid(bool aForBuild) {
    TkrDictionaryItem::CheckValid(aForBuild);
    if (fFields.empty())
        krRaiseDictionary<EkrFieldsDescriptorException>(DBIERR_INVALIDRECSTRUCT, krsdFieldsRequireOneField);
    // Offsets must follow each other without gap or overlap: with lengths 4 and 40, the second
    // field has to be at 4 and a third at 44.
    int64_t expectedOffset = 0;
    bool autoInc = false, recRev = false;
    for (int32_t i = 0; i < FieldCount(); ++i) {
        TkrFieldDescriptor& f = *fFields[i];
        if (f.fdOffset != expectedOffset)
            krRaiseDictionary<EkrFieldsDescriptorException>(DBIERR_INVALIDRECSTRUCT, krsdFieldOffsetWrong,
                                                            {i, f.fdName, expectedOffset, f.fdOffset});
        // Compares with each earlier field in lowercase, which catches duplicates that came from a
        // stream and never passed through AddField.
        for (int32_t j = 0; j < i; ++j)
            if (fFields[j]->fdNameLowerCase == f.fdNameLowerCase)
                krRaiseDictionary<EkrFieldsDescriptorException>(DBIERR_NAMENOTUNIQUE, krsdDuplicatedFieldName,
                                                                {f.fdName});
        // Set before the field's own check, because the messages raised there contain the number.
        f.fdNumber = i;
        f.CheckValid(aForBuild);
        if (f.fdType == krtAutoInc) {
            // HasAutoIncField reports just the first such field, so a second one would go
            // unnoticed there. The same holds for HasRecRevField and the check below.
            if (autoInc) krRaiseDictionary<EkrFieldsDescriptorException>(DBIERR_KR_DICT_DUPAUTOINC);
            autoInc = true;
        } else if (f.fdType == krtRecRev) {
            if (recRev) krRaiseDictionary<EkrFieldsDescriptorException>(DBIERR_KR_DICT_DUPRECREV);
            recRev = true;
        }
        expectedOffset += f.fdLength;
    }
    if (fsdValidations) fsdValidations->CheckValid(aForBuild);
}

bool TkrFieldsDescriptor::IsEqual(const TkrDictionaryItem& aItem) const {
    if (!TkrDictionaryItem::IsEqual(aItem)) return false;
    const auto& other = static_cast<const TkrFieldsDescriptor&>(aItem);
    if (FieldCount() != other.FieldCount() || fsdLogRecLen != other.fsdLogRecLen ||
        fsdLogRecLenAlign != other.fsdLogRecLenAlign ||
        !CheckEqual(fsdValidations.get(), other.fsdValidations.get()))
        return false;
    for (int32_t i = 0; i < FieldCount(); ++i)
        if (!fFields[i]->IsEqual(*other.fFields[i])) return false;
    return true;
}

void TkrFieldsDescriptor::SaveToWriter(TkrWriter& aWriter, int32_t aClientVersion) const {
    TkrDictionaryItem::SaveToWriter(aWriter, aClientVersion);
    // Older clients are refused before this class writes anything of its own.
    if (aClientVersion < krClientVersion20000)
        krRaiseDictionary<EkrFieldsDescriptorException>(DBIERR_SERVERVERSION);
    aWriter.WriteInteger(2);
    aWriter.WriteInteger(FieldCount());
    for (const auto& f : fFields) {
        // The entry comes before the body, because loading has to create the field from its class,
        // name and type before it can read the rest.
        krWriteFieldEntry(aWriter, *f);
        f->SaveToWriter(aWriter, aClientVersion);
    }
    aWriter.WriteInteger(fsdLogRecLen);
    aWriter.WriteInteger(fsdLogRecLenAlign);
    krWriteOptionalDescriptor(aWriter, fsdValidations.get(), aClientVersion);
}

void TkrFieldsDescriptor::LoadFromReader(TkrReader& aReader) {
    TkrDictionaryItem::LoadFromReader(aReader);
    using E = EkrFieldsDescriptorException;
    const int32_t version = krReadVersion<E>(aReader, 1, 2);
    // The old content goes first, and fields are then added one by one. If a later check raises,
    // the descriptor keeps what was read up to then and must not be used.
    DropHashBuckets();
    fFields.clear();
    fsdValidations.reset();
    const int32_t count = aReader.ReadInteger();
    if (count < 0) krRaiseDictionary<E>(DBIERR_KR_INCOMPATSTREAM);
    for (int32_t i = 0; i < count; ++i) {
        const TkrFieldEntry entry = krReadFieldEntry<E>(aReader);
        std::unique_ptr<TkrFieldDescriptor> field = entry.Class->Create(
            this, entry.Name, entry.Desc, entry.Type, entry.Units, entry.DecPl, entry.Required);
        // The length derived from the type is kept, since LoadFromReader overwrites fdLength with
        // the number from the stream.
        const int32_t setupLength = field->fdLength;
        field->fdNumber = i;
        field->LoadFromReader(aReader);
        // The converters and record access trust a field's length: it must be the one its type gives.
        if (field->fdLength != setupLength || field->fdLength < 0 || field->fdOffset < 0)
            krRaiseDictionary<EkrFieldsDescriptorException>(DBIERR_KR_INCOMPATSTREAM);
        fFields.push_back(std::move(field));
    }
    fsdLogRecLen = aReader.ReadInteger();
    // Any padding up to the next multiple of four passes the check: a logical length of 13 allows
    // 13 to 16, which covers both the unpadded form of version 1 and the padded one.
    fsdLogRecLenAlign = aReader.ReadInteger();
    // Every field must lie inside the logical record and the bitmap after it.
    if (fsdLogRecLen < 0 || fsdLogRecLenAlign < fsdLogRecLen || fsdLogRecLenAlign > RoundUp4(fsdLogRecLen) ||
        int64_t{fsdLogRecLenAlign} + krNullBitmapSize(count) > std::numeric_limits<int32_t>::max())
        krRaiseDictionary<EkrFieldsDescriptorException>(DBIERR_KR_INCOMPATSTREAM);
    // The sum is made in 64 bits, so large offsets cannot wrap around. Gaps and overlaps between
    // fields are not looked for here; CheckValid compares the offsets exactly.
    for (const auto& f : fFields)
        if (int64_t{f->fdOffset} + f->fdLength > fsdLogRecLen)
            krRaiseDictionary<EkrFieldsDescriptorException>(DBIERR_KR_INCOMPATSTREAM);
    // Version 1 ends before this part, and the reset above has left the table without validations.
    if (version >= 2)
        krReadOptionalDescriptor<E>(aReader, TkrFieldsValidationsDescriptor::ClassInfo, kValidationsRoleWord,
                                    [this](const TkrValidationsContainerClass* aClass) -> TkrDictionaryItem& {
                                        return AddValidations(aClass);
                                    });
}

}  // namespace kr
