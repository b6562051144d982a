/*
 * Implements the descriptors that say which default a field gets and when it applies. The base
 * class finds the owning field, keeps the settings and streams them; the constant class adds the
 * value's bytes and converts them when the field's layout has changed, while the other classes
 * differ only in the field types they refuse. Type checks come in two stages: construction refuses
 * BLOB fields, and CheckValid applies the mask of the class. Saving and loading mirror each other,
 * base part first, so a change to one needs the same change in the other.
 */
#include "engine/dictionary/default_descriptors.h"

#include "engine/dictionary/descriptor_helpers.h"
#include "engine/dictionary/dictionary_messages.h"
#include "engine/dictionary/field_descriptors.h"
#include "engine/dictionary/value_conversion.h"
#include "engine/foundation/typed_values.h"
#include "platform/variant.h"

namespace kr {

namespace {

// Each ClassInfo holds the address of this function and not a registry, so the list can name
// ClassInfo objects that are defined further down.
TkrDescriptorRegistry& DefaultValueDescriptorRegistry() {
    return krFamilyRegistry<TkrBaseDefaultValueDescriptor>(
        {{&TkrConstDefaultValueDescriptor::ClassInfo},
         {&TkrCurrentDateTimeDefaultValueDescriptor::ClassInfo},
         {&TkrCurrentUserDefaultValueDescriptor::ClassInfo},
         {&TkrAutoGuidDefaultValueDescriptor::ClassInfo},
         {&TkrEmptyDefaultValueDescriptor::ClassInfo}});
}

// Written ahead of the settings as an identifier; its presence is how LoadFromReader tells a
// record with settings from one without.
constexpr std::u16string_view kStreamMarker = u"BDVD";

// Field types each class refuses (bit n = type n).
constexpr TkrFieldTypes kBaseInvalidTypes = krBlobFieldTypes;  // 0x20380000
// Inverting the allowed types sets all the other bits, and the final mask clears bit 31. Here the
// allowed types are bits 15 to 17, which gives 0x7FFC7FFF.
constexpr TkrFieldTypes kCurrentDateTimeInvalidTypes =         // 0x7FFC7FFF
    ~(krFieldTypeBit(krtDate) | krFieldTypeBit(krtTime) | krFieldTypeBit(krtDateTime)) & 0x7FFFFFFFu;
constexpr TkrFieldTypes kCurrentUserInvalidTypes = ~krStringFieldTypes & 0x7FFFFFFFu;    // 0x7C7FFFFF
constexpr TkrFieldTypes kAutoGuidInvalidTypes = ~krFieldTypeBit(krtGuid) & 0x7FFFFFFFu;  // 0x77FFFFFF
// krtBlobWideMemo is not listed, yet a field of that type cannot get this default either, because
// the base constructor refuses it.
constexpr TkrFieldTypes kEmptyInvalidTypes =                                             // 0x003F8000
    krFieldTypeBit(krtDate) | krFieldTypeBit(krtTime) | krFieldTypeBit(krtDateTime) |
    krFieldTypeBit(krtInterval) | krFieldTypeBit(krtBlob) | krFieldTypeBit(krtBlobMemo) |
    krFieldTypeBit(krtBlobGraphic);
// Pins the masks to fixed numbers: renumbering a field type so that one of these bits moves stops
// the build instead of quietly changing which fields are refused.
static_assert(kBaseInvalidTypes == 0x20380000 && kCurrentDateTimeInvalidTypes == 0x7FFC7FFF &&
              kCurrentUserInvalidTypes == 0x7C7FFFFF && kAutoGuidInvalidTypes == 0x77FFFFFF &&
              kEmptyInvalidTypes == 0x003F8000);

template <class T>
constexpr TkrDefaultValueDescriptorClass DefaultClass(std::u16string_view aName) {
    // Make<T> is the factory that creates the descriptor under its owner; the base class has
    // nullptr in this place.
    return {{aName, &TkrBaseDefaultValueDescriptor::ClassInfo, &DefaultValueDescriptorRegistry},
            &TkrDefaultValueDescriptorClass::Make<T>};
}

}  // namespace

// --- TkrBaseDefaultValueDescriptor ------------------------------------------------------------------

const TkrDefaultValueDescriptorClass TkrBaseDefaultValueDescriptor::ClassInfo{
    {u"TkrBaseDefaultValueDescriptor", &TkrDictionaryItem::ClassInfo, &DefaultValueDescriptorRegistry},
    nullptr};

TkrBaseDefaultValueDescriptor::TkrBaseDefaultValueDescriptor(TkrDescriptorOwner* aParent,
                                                             const TkrDescriptorClass& aClass,
                                                             TkrFieldTypes aInvalidFieldTypes)
    : TkrDictionaryItem(aParent), bdvInvalidFieldTypes(aInvalidFieldTypes) {
    bdvField = &static_cast<TkrFieldDescriptor&>(GetRelatedDescriptorOfType(TkrFieldDescriptor::ClassInfo));
    // The class name comes from aClass because a virtual call to ClassType() during base
    // construction would still give the base class. Other unsuitable types pass here and are
    // refused by CheckValid: a current-user default can be created on a krtInt32 field but does
    // not validate.
    if (krIsBlobFieldType(bdvField->Type()))
        krRaiseDictionary<EkrBaseDefaultValueDescriptorException>(
            DBIERR_INVALIDFLDDESC, krsdNotSupportedForFieldType,
            {aClass.Name, krFieldTypeValueNames[bdvField->Type()]});
}

TkrBaseDefaultValueDescriptor::~TkrBaseDefaultValueDescriptor() = default;

void TkrBaseDefaultValueDescriptor::SetApplyAt(TkrApplyAtSet aValue) {
    CheckReadOnly();
    // Bits other than server and client are dropped, so 6 is stored as 2, client only. An empty
    // set is accepted and means neither side.
    bdvApplyAt = aValue & krApplyAtBoth;
}
void TkrBaseDefaultValueDescriptor::SetApplyOnInsert(bool aValue) {
    CheckReadOnly();
    bdvApplyOnInsert = aValue;
}
void TkrBaseDefaultValueDescriptor::SetApplyOnModify(bool aValue) {
    CheckReadOnly();
    bdvApplyOnModify = aValue;
}
void TkrBaseDefaultValueDescriptor::SetOverwriteNonNull(bool aValue) {
    CheckReadOnly();
    bdvOverwriteNonNull = aValue;
}

// Must agree with the member initializers and with the values LoadFromReader sets for older
// records. SaveToWriter relies on this to decide whether the settings may be left out.
bool TkrBaseDefaultValueDescriptor::HasDefaultSettings() const noexcept {
    return bdvApplyOnInsert && !bdvApplyOnModify && !bdvOverwriteNonNull && bdvApplyAt == krApplyAtBoth;
}

TkrFieldDescriptor& TkrBaseDefaultValueDescriptor::Field() const { return *bdvField; }

void TkrBaseDefaultValueDescriptor::CheckValid(bool aForBuild) {
    TkrDictionaryItem::CheckValid(aForBuild);
    // The type is read at the time of the check, not remembered from construction, so a field
    // whose type has changed since is judged by its present one.
    const TkrFieldType type = bdvField->Type();
    if (krFieldTypeIn(type, GetInvalidFieldTypes()))
        krRaiseDictionary<EkrBaseDefaultValueDescriptorException>(
            DBIERR_INVALIDFLDDESC, krsdNotSupportedForFieldType,
            {ClassType().Name, krFieldTypeValueNames[type]});
}

bool TkrBaseDefaultValueDescriptor::IsEqual(const TkrDictionaryItem& aItem) const {
    if (!TkrDictionaryItem::IsEqual(aItem)) return false;
    const auto& other = static_cast<const TkrBaseDefaultValueDescriptor&>(aItem);
    return bdvApplyOnInsert == other.bdvApplyOnInsert && bdvApplyOnModify == other.bdvApplyOnModify &&
           bdvOverwriteNonNull == other.bdvOverwriteNonNull && bdvApplyAt == other.bdvApplyAt;
}

void TkrBaseDefaultValueDescriptor::SaveToWriter(TkrWriter& aWriter, int32_t aClientVersion) const {
    TkrDictionaryItem::SaveToWriter(aWriter, aClientVersion);
    // The older form has no place for the settings. Leaving them out is correct only when the
    // reader will assume the same ones; otherwise the save fails rather than lose them.
    if (aClientVersion < krClientVersion20000) {
        if (!HasDefaultSettings())
            krRaiseDictionary<EkrBaseDefaultValueDescriptorException>(DBIERR_SERVERVERSION);
        return;
    }
    aWriter.WriteIdent(kStreamMarker);
    aWriter.WriteInteger(1);
    aWriter.WriteBoolean(bdvApplyOnInsert);
    aWriter.WriteBoolean(bdvApplyOnModify);
    aWriter.WriteBoolean(bdvOverwriteNonNull);
    aWriter.WriteBoolean((bdvApplyAt & krApplyAtBit(aaServer)) != 0);
    aWriter.WriteBoolean((bdvApplyAt & krApplyAtBit(aaClient)) != 0);
}

void TkrBaseDefaultValueDescriptor::LoadFromReader(TkrReader& aReader) {
    TkrDictionaryItem::LoadFromReader(aReader);
    // The next value is only looked at, not consumed: in an older record it already belongs to
    // what follows, such as the version number of a constant. The settings are then reset
    // explicitly, since the descriptor being loaded may hold others.
    if (aReader.NextValue() != vaIdent) {
        // Written for an older client: the settings of a new descriptor.
        bdvApplyOnInsert = true;
        bdvApplyOnModify = false;
        bdvOverwriteNonNull = false;
        bdvApplyAt = krApplyAtBoth;
        return;
    }
    using E = EkrBaseDefaultValueDescriptorException;
    krReadExpectedIdent<E>(aReader, kStreamMarker);
    krReadVersion<E>(aReader, 1, 1);
    bdvApplyOnInsert = aReader.ReadBoolean();
    bdvApplyOnModify = aReader.ReadBoolean();
    bdvOverwriteNonNull = aReader.ReadBoolean();
    const bool server = aReader.ReadBoolean();
    const bool client = aReader.ReadBoolean();
    bdvApplyAt = static_cast<TkrApplyAtSet>((server ? krApplyAtBit(aaServer) : 0) |
                                            (client ? krApplyAtBit(aaClient) : 0));
}

// --- TkrConstDefaultValueDescriptor -----------------------------------------------------------------

const TkrDefaultValueDescriptorClass TkrConstDefaultValueDescriptor::ClassInfo =
    DefaultClass<TkrConstDefaultValueDescriptor>(u"TkrConstDefaultValueDescriptor");

// The base constructor has run by now, so Field() can be used to record the layout. The value
// stays empty, which stands for zero bytes.
TkrConstDefaultValueDescriptor::TkrConstDefaultValueDescriptor(TkrDescriptorOwner* aParent)
    : TkrBaseDefaultValueDescriptor(aParent, ClassInfo, kBaseInvalidTypes), cdvLayout(FieldLayout()) {}

size_t TkrConstDefaultValueDescriptor::Layout::Bytes() const noexcept {
    // A negative length must not reach the cast, where -1 would become the largest size_t.
    return Length > 0 ? static_cast<size_t>(Length) : 0;
}

// Holds what decides how the value's bytes are read. A field property that affects the native form
// but is missing here could change without the constant being converted.
TkrConstDefaultValueDescriptor::Layout TkrConstDefaultValueDescriptor::FieldLayout() const {
    const TkrFieldDescriptor& field = Field();
    return {field.Type(), field.UsedStorageCodePage(), field.Units(), field.DecPl(), field.Length()};
}

// The pointer refers either to the member or to aZeros, so the caller must keep aZeros alive and
// unchanged while using it.
const uint8_t* TkrConstDefaultValueDescriptor::RecordedValue(std::vector<uint8_t>& aZeros) const {
    if (cdvDefaultValue.size() == cdvLayout.Bytes()) return cdvDefaultValue.data();
    aZeros.assign(cdvLayout.Bytes(), 0);
    return aZeros.data();
}

std::vector<uint8_t> TkrConstDefaultValueDescriptor::ConvertedToFieldLayout() const {
    std::vector<uint8_t> bytes(FieldLayout().Bytes(), 0);
    try {
        std::vector<uint8_t> zeros;
        // The old bytes are read with the recorded layout, and the field then writes the result in
        // its current one. A 42 recorded as 2A 00 for a two-byte integer becomes the number 42
        // before it is written again.
        const os::Variant value = VariantFromNative(cdvLayout.Type, cdvLayout.CodePage, cdvLayout.Units,
                                                    cdvLayout.DecPl, RecordedValue(zeros), cdvLayout.Length);
        Field().SetBufferAsVariant(bytes.data(), value);
    } catch (const std::exception&) {
        krRaiseDictionary<EkrConstDefaultValueDescriptorException>(DBIERR_INVALIDFLDXFORM);
    }
    return bytes;
}

std::vector<uint8_t> TkrConstDefaultValueDescriptor::ValueBytes() const {
    if (FieldLayout() != cdvLayout) return ConvertedToFieldLayout();
    std::vector<uint8_t> zeros;
    // Called only to fill zeros when no value has been set; an unset constant of a krtInt16 field
    // thus gives two zero bytes.
    RecordedValue(zeros);
    return cdvDefaultValue.empty() ? zeros : cdvDefaultValue;
}

void TkrConstDefaultValueDescriptor::cdvVerifyType(bool aConvert) {
    const Layout now = FieldLayout();
    if (now == cdvLayout) return;
    if (aConvert)
        cdvDefaultValue = ConvertedToFieldLayout();
    else
        cdvDefaultValue.clear();
    cdvLayout = now;
}

os::Variant TkrConstDefaultValueDescriptor::AsVariant() const {
    // A shared read-only dictionary is never written to: a value of an older layout is converted into
    // a copy.
    if (FieldLayout() != cdvLayout) {
        const std::vector<uint8_t> bytes = ConvertedToFieldLayout();
        return Field().GetBufferAsVariant(bytes.data());
    }
    std::vector<uint8_t> zeros;
    return Field().GetBufferAsVariant(RecordedValue(zeros));
}

void TkrConstDefaultValueDescriptor::SetAsVariant(const os::Variant& aValue) {
    CheckReadOnly();
    // The old value is about to be overwritten, so it is dropped and not converted; a value that
    // no longer fits the field cannot block setting a new one. This also updates cdvLayout, from
    // which the next line takes the size.
    cdvVerifyType(false);
    cdvDefaultValue.resize(cdvLayout.Bytes());
    Field().SetBufferAsVariant(cdvDefaultValue.data(), aValue);
}

// An unset constant equals one set to zero, because both give the same bytes. Each side is taken
// in its own field's layout, and a failed conversion raises even when a descriptor is compared
// with itself.
bool TkrConstDefaultValueDescriptor::IsEqual(const TkrDictionaryItem& aItem) const {
    return TkrBaseDefaultValueDescriptor::IsEqual(aItem) &&
           ValueBytes() == static_cast<const TkrConstDefaultValueDescriptor&>(aItem).ValueBytes();
}

void TkrConstDefaultValueDescriptor::SaveToWriter(TkrWriter& aWriter, int32_t aClientVersion) const {
    TkrBaseDefaultValueDescriptor::SaveToWriter(aWriter, aClientVersion);
    // The bytes are saved in the field's current layout and without a length, so loading depends
    // on the field having its type and length before the default is created. For 42 in a krtInt16
    // field the version is followed by just 2A 00.
    const std::vector<uint8_t> bytes = ValueBytes();
    aWriter.WriteInteger(1);
    aWriter.Write(bytes.data(), static_cast<int32_t>(bytes.size()));
}

void TkrConstDefaultValueDescriptor::LoadFromReader(TkrReader& aReader) {
    TkrBaseDefaultValueDescriptor::LoadFromReader(aReader);
    using E = EkrConstDefaultValueDescriptorException;
    krReadVersion<E>(aReader, 1, 1);
    // The value is as long as the field was when the default was made under it; a stream too short for
    // that (a hostile field length) is refused before anything is allocated.
    cdvDefaultValue = krReadRawBytes<E>(aReader, static_cast<int64_t>(cdvLayout.Bytes()));
}

// --- The classes without data of their own ----------------------------------------------------------

#define KR_DEFAULT_VALUE_CLASS(Name, InvalidTypes)                                                    \
    const TkrDefaultValueDescriptorClass Tkr##Name##DefaultValueDescriptor::ClassInfo =               \
        DefaultClass<Tkr##Name##DefaultValueDescriptor>(u"Tkr" #Name "DefaultValueDescriptor");       \
    Tkr##Name##DefaultValueDescriptor::Tkr##Name##DefaultValueDescriptor(TkrDescriptorOwner* aParent) \
        : TkrBaseDefaultValueDescriptor(aParent, ClassInfo, InvalidTypes) {}

// The first argument forms both the C++ class name and the registered name, so CurrentUser gives
// TkrCurrentUserDefaultValueDescriptor in both. Renaming it also changes the name shown in error
// messages.
KR_DEFAULT_VALUE_CLASS(CurrentDateTime, kCurrentDateTimeInvalidTypes)
KR_DEFAULT_VALUE_CLASS(CurrentUser, kCurrentUserInvalidTypes)
KR_DEFAULT_VALUE_CLASS(AutoGuid, kAutoGuidInvalidTypes)
KR_DEFAULT_VALUE_CLASS(Empty, kEmptyInvalidTypes)

#undef KR_DEFAULT_VALUE_CLASS

}  // namespace kr
