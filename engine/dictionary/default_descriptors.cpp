#include "engine/dictionary/default_descriptors.h"

#include "engine/dictionary/dictionary_messages.h"
#include "engine/dictionary/field_descriptors.h"
#include "engine/dictionary/value_conversion.h"
#include "engine/foundation/typed_values.h"
#include "platform/variant.h"

namespace kr {

namespace {

TkrDescriptorRegistry& DefaultValueDescriptorRegistry() {
    static TkrDescriptorRegistry registry;
    static const bool filled = [] {
        registry.Register(TkrConstDefaultValueDescriptor::ClassInfo);
        registry.Register(TkrCurrentDateTimeDefaultValueDescriptor::ClassInfo);
        registry.Register(TkrCurrentUserDefaultValueDescriptor::ClassInfo);
        registry.Register(TkrAutoGuidDefaultValueDescriptor::ClassInfo);
        registry.Register(TkrEmptyDefaultValueDescriptor::ClassInfo);
        return true;
    }();
    (void)filled;
    return registry;
}

constexpr std::u16string_view kStreamMarker = u"BDVD";

// Field types each class refuses (bit n = type n).
constexpr TkrFieldTypes kBaseInvalidTypes = krBlobFieldTypes;  // 0x20380000
constexpr TkrFieldTypes kCurrentDateTimeInvalidTypes =         // 0x7FFC7FFF
    ~(krFieldTypeBit(krtDate) | krFieldTypeBit(krtTime) | krFieldTypeBit(krtDateTime)) & 0x7FFFFFFFu;
constexpr TkrFieldTypes kCurrentUserInvalidTypes = ~krStringFieldTypes & 0x7FFFFFFFu;    // 0x7C7FFFFF
constexpr TkrFieldTypes kAutoGuidInvalidTypes = ~krFieldTypeBit(krtGuid) & 0x7FFFFFFFu;  // 0x77FFFFFF
constexpr TkrFieldTypes kEmptyInvalidTypes =                                             // 0x003F8000
    krFieldTypeBit(krtDate) | krFieldTypeBit(krtTime) | krFieldTypeBit(krtDateTime) |
    krFieldTypeBit(krtInterval) | krFieldTypeBit(krtBlob) | krFieldTypeBit(krtBlobMemo) |
    krFieldTypeBit(krtBlobGraphic);
static_assert(kBaseInvalidTypes == 0x20380000 && kCurrentDateTimeInvalidTypes == 0x7FFC7FFF &&
              kCurrentUserInvalidTypes == 0x7C7FFFFF && kAutoGuidInvalidTypes == 0x77FFFFFF &&
              kEmptyInvalidTypes == 0x003F8000);

template <class T>
constexpr TkrDefaultValueDescriptorClass DefaultClass(std::u16string_view aName) {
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
    if (krIsBlobFieldType(bdvField->Type()))
        krRaiseDictionary<EkrBaseDefaultValueDescriptorException>(
            DBIERR_INVALIDFLDDESC, krsdNotSupportedForFieldType,
            {aClass.Name, krFieldTypeValueNames[bdvField->Type()]});
}

TkrBaseDefaultValueDescriptor::~TkrBaseDefaultValueDescriptor() = default;

void TkrBaseDefaultValueDescriptor::SetApplyAt(TkrApplyAtSet aValue) {
    CheckReadOnly();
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

bool TkrBaseDefaultValueDescriptor::HasDefaultSettings() const noexcept {
    return bdvApplyOnInsert && !bdvApplyOnModify && !bdvOverwriteNonNull && bdvApplyAt == krApplyAtBoth;
}

TkrFieldDescriptor& TkrBaseDefaultValueDescriptor::Field() const { return *bdvField; }

void TkrBaseDefaultValueDescriptor::CheckValid(bool aForBuild) {
    TkrDictionaryItem::CheckValid(aForBuild);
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
    if (aReader.NextValue() != vaIdent) {
        // Written for an older client: the settings of a new descriptor.
        bdvApplyOnInsert = true;
        bdvApplyOnModify = false;
        bdvOverwriteNonNull = false;
        bdvApplyAt = krApplyAtBoth;
        return;
    }
    if (aReader.ReadIdent() != kStreamMarker || aReader.ReadInteger() != 1)
        krRaiseDictionary<EkrBaseDefaultValueDescriptorException>(DBIERR_KR_INCOMPATSTREAM);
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

TkrConstDefaultValueDescriptor::TkrConstDefaultValueDescriptor(TkrDescriptorOwner* aParent)
    : TkrBaseDefaultValueDescriptor(aParent, ClassInfo, kBaseInvalidTypes), cdvLayout(FieldLayout()) {
    cdvDefaultValue.assign(static_cast<size_t>(cdvLayout.Length), 0);
}

TkrConstDefaultValueDescriptor::Layout TkrConstDefaultValueDescriptor::FieldLayout() const {
    const TkrFieldDescriptor& field = Field();
    return {field.Type(), field.UsedStorageCodePage(), field.Units(), field.DecPl(), field.Length()};
}

std::vector<uint8_t> TkrConstDefaultValueDescriptor::ConvertedToFieldLayout() const {
    const Layout now = FieldLayout();
    std::vector<uint8_t> bytes(static_cast<size_t>(now.Length), 0);
    try {
        const os::Variant value =
            VariantFromNative(cdvLayout.Type, cdvLayout.CodePage, cdvLayout.Units, cdvLayout.DecPl,
                              cdvDefaultValue.data(), cdvLayout.Length);
        Field().SetBufferAsVariant(bytes.data(), value);
    } catch (const std::exception&) {
        krRaiseDictionary<EkrConstDefaultValueDescriptorException>(DBIERR_INVALIDFLDXFORM);
    }
    return bytes;
}

std::vector<uint8_t> TkrConstDefaultValueDescriptor::ValueBytes() const {
    return FieldLayout() == cdvLayout ? cdvDefaultValue : ConvertedToFieldLayout();
}

void TkrConstDefaultValueDescriptor::cdvVerifyType(bool aConvert) {
    const Layout now = FieldLayout();
    if (now == cdvLayout) return;
    if (aConvert)
        cdvDefaultValue = ConvertedToFieldLayout();
    else
        cdvDefaultValue.assign(static_cast<size_t>(now.Length), 0);
    cdvLayout = now;
}

os::Variant TkrConstDefaultValueDescriptor::AsVariant() const {
    // A shared read-only dictionary is never written to: a value of an older layout is converted into
    // a copy.
    if (FieldLayout() == cdvLayout) return Field().GetBufferAsVariant(cdvDefaultValue.data());
    const std::vector<uint8_t> bytes = ConvertedToFieldLayout();
    return Field().GetBufferAsVariant(bytes.data());
}

void TkrConstDefaultValueDescriptor::SetAsVariant(const os::Variant& aValue) {
    CheckReadOnly();
    cdvVerifyType(false);
    Field().SetBufferAsVariant(cdvDefaultValue.data(), aValue);
}

bool TkrConstDefaultValueDescriptor::IsEqual(const TkrDictionaryItem& aItem) const {
    return TkrBaseDefaultValueDescriptor::IsEqual(aItem) &&
           ValueBytes() == static_cast<const TkrConstDefaultValueDescriptor&>(aItem).ValueBytes();
}

void TkrConstDefaultValueDescriptor::SaveToWriter(TkrWriter& aWriter, int32_t aClientVersion) const {
    TkrBaseDefaultValueDescriptor::SaveToWriter(aWriter, aClientVersion);
    const std::vector<uint8_t> bytes = ValueBytes();
    aWriter.WriteInteger(1);
    aWriter.Write(bytes.data(), static_cast<int32_t>(bytes.size()));
}

void TkrConstDefaultValueDescriptor::LoadFromReader(TkrReader& aReader) {
    TkrBaseDefaultValueDescriptor::LoadFromReader(aReader);
    if (aReader.ReadInteger() != 1)
        krRaiseDictionary<EkrConstDefaultValueDescriptorException>(DBIERR_KR_INCOMPATSTREAM);
    aReader.Read(cdvDefaultValue.data(), static_cast<int32_t>(cdvDefaultValue.size()));
}

// --- The classes without data of their own ----------------------------------------------------------

#define KR_DEFAULT_VALUE_CLASS(Name, InvalidTypes)                                                    \
    const TkrDefaultValueDescriptorClass Tkr##Name##DefaultValueDescriptor::ClassInfo =               \
        DefaultClass<Tkr##Name##DefaultValueDescriptor>(u"Tkr" #Name "DefaultValueDescriptor");       \
    Tkr##Name##DefaultValueDescriptor::Tkr##Name##DefaultValueDescriptor(TkrDescriptorOwner* aParent) \
        : TkrBaseDefaultValueDescriptor(aParent, ClassInfo, InvalidTypes) {}

KR_DEFAULT_VALUE_CLASS(CurrentDateTime, kCurrentDateTimeInvalidTypes)
KR_DEFAULT_VALUE_CLASS(CurrentUser, kCurrentUserInvalidTypes)
KR_DEFAULT_VALUE_CLASS(AutoGuid, kAutoGuidInvalidTypes)
KR_DEFAULT_VALUE_CLASS(Empty, kEmptyInvalidTypes)

#undef KR_DEFAULT_VALUE_CLASS

}  // namespace kr
