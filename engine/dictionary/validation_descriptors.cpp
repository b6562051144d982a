/*
 * Keeps validation rules as dictionary descriptors: it creates, checks and compares them and moves
 * them to and from a stream, but does not apply them to records. A holder's AddValidation checks
 * name and class and then creates the rule with the holder as its parent. The rules built on
 * TkrKeyedFieldValidationDescriptor look up their field when they need it and own a key field,
 * which CheckValid adds when there is none. Saving and loading call the base class first, and each
 * part written here starts with a version number, so both directions must keep the same order.
 */
#include "engine/dictionary/validation_descriptors.h"

#include <algorithm>

#include "engine/dictionary/descriptor_helpers.h"
#include "engine/dictionary/dictionary_messages.h"
#include "engine/dictionary/value_conversion.h"
#include "platform/variant.h"

namespace kr {

namespace {

// Filled in AddValidation with the holder's class, the class it requires and the class it was
// given, in that order.
constexpr std::u16string_view kWrongValidationClass =
    u"%s.AddValidation: aClass must be of type %s but is of type %s";

// The ClassInfo constants hold the address of this function, not a registry, so they do not depend
// on a registry having been set up before them. The two base classes refer to it as well but are
// not entries in it.
TkrDescriptorRegistry& ValidationRegistry() {
    return krFamilyRegistry<TkrBaseFieldValidationDescriptor>(
        {{&TkrMinMaxValidationDescriptor::ClassInfo},
         {&TkrNoChangeValidationDescriptor::ClassInfo},
         {&TkrSqlCheckValidationDescriptor::ClassInfo}});
}

// TkrFieldValidationsDescriptor is entered twice, so that the name TkrValidationsDescriptor leads
// to the same class as its own name.
TkrDescriptorRegistry& ValidationsHolderRegistry() {
    return krFamilyRegistry<TkrFieldValidationsDescriptor>(
        {{&TkrFieldValidationsDescriptor::ClassInfo},
         {&TkrFieldValidationsDescriptor::ClassInfo, u"TkrValidationsDescriptor"},
         {&TkrFieldsValidationsDescriptor::ClassInfo}});
}

}  // namespace

// --- TkrBaseFieldValidationDescriptor -------------------------------------------------------------------

const TkrBaseFieldValidationDescriptor::Class TkrBaseFieldValidationDescriptor::ClassInfo{
    {u"TkrBaseFieldValidationDescriptor", &TkrDictionaryItem::ClassInfo, &ValidationRegistry},
    &Class::Make<TkrBaseFieldValidationDescriptor>};

TkrBaseFieldValidationDescriptor::TkrBaseFieldValidationDescriptor(TkrDescriptorOwner* aParent,
                                                                   std::u16string_view aName)
    : TkrDictionaryItem(aParent), bvdName(aName) {
    // A refused name ends the construction with an exception, so no descriptor comes to exist with
    // it. CheckValid repeats the check with the same arguments.
    krCheckIdentifier<EkrBaseFieldValidationDescriptorException>(aName, DBIERR_INVALIDNAME, false, true);
}

void TkrBaseFieldValidationDescriptor::bvdSetApplyAt(TkrApplyAtSet aValue) {
    CheckReadOnly();
    // Bits outside krApplyAtBoth are dropped without an error.
    bvdApplyAt = aValue & krApplyAtBoth;
}

void TkrBaseFieldValidationDescriptor::CheckValid(bool aForBuild) {
    TkrDictionaryItem::CheckValid(aForBuild);
    krCheckIdentifier<EkrBaseFieldValidationDescriptorException>(bvdName, DBIERR_INVALIDNAME, false, true);
}

bool TkrBaseFieldValidationDescriptor::IsEqual(const TkrDictionaryItem& aItem) const {
    if (!TkrDictionaryItem::IsEqual(aItem)) return false;
    const auto& other = static_cast<const TkrBaseFieldValidationDescriptor&>(aItem);
    return bvdGetApplyAt() == other.bvdGetApplyAt();  // the name is only a label
}

void TkrBaseFieldValidationDescriptor::SaveToWriter(TkrWriter& aWriter, int32_t aClientVersion) const {
    TkrDictionaryItem::SaveToWriter(aWriter, aClientVersion);
    // An older client gets an error and not a reduced form of the rule. The derived classes call
    // this method before they write, so none of their own data goes out in that case.
    if (aClientVersion < krClientVersion20000)
        krRaiseDictionary<EkrBaseFieldValidationDescriptorException>(DBIERR_SERVERVERSION);
    // Must agree with the version that LoadFromReader passes to krReadVersion; a change of the
    // layout below concerns both methods.
    aWriter.WriteInteger(1);
    // The set goes out as two booleans, server first, which keeps the stream independent of the
    // bit positions.
    aWriter.WriteBoolean((bvdApplyAt & krApplyAtBit(aaServer)) != 0);
    aWriter.WriteBoolean((bvdApplyAt & krApplyAtBit(aaClient)) != 0);
}

void TkrBaseFieldValidationDescriptor::LoadFromReader(TkrReader& aReader) {
    TkrDictionaryItem::LoadFromReader(aReader);
    krReadVersion<EkrBaseFieldValidationDescriptorException>(aReader, 1, 1);
    // Both flags are read into locals because C++ does not fix which operand of | is evaluated
    // first; inside one expression the client flag could be read before the server flag.
    const bool server = aReader.ReadBoolean();
    const bool client = aReader.ReadBoolean();
    // Using the setter means that loading, too, passes CheckReadOnly and the masking of unknown
    // bits.
    bvdSetApplyAt((server ? krApplyAtBit(aaServer) : 0) | (client ? krApplyAtBit(aaClient) : 0));
}

const TkrBaseFieldsValidationDescriptor::Class TkrBaseFieldsValidationDescriptor::ClassInfo{
    {u"TkrBaseFieldsValidationDescriptor", &TkrBaseFieldValidationDescriptor::ClassInfo, &ValidationRegistry},
    &Class::Make<TkrBaseFieldsValidationDescriptor>};

// Adds no data. The class serves as a mark: TkrFieldsValidationsDescriptor accepts only
// validations that descend from it.
TkrBaseFieldsValidationDescriptor::TkrBaseFieldsValidationDescriptor(TkrDescriptorOwner* aParent,
                                                                     std::u16string_view aName)
    : TkrBaseFieldValidationDescriptor(aParent, aName) {}

// --- Validations with a key field -----------------------------------------------------------------------

template <class E>
TkrKeyedFieldValidationDescriptor<E>::TkrKeyedFieldValidationDescriptor(TkrDescriptorOwner* aParent,
                                                                        std::u16string_view aName)
    : TkrBaseFieldValidationDescriptor(aParent, aName) {}

template <class E>
TkrKeyedFieldValidationDescriptor<E>::~TkrKeyedFieldValidationDescriptor() {
    // The key field has this object as its parent. Released in the destructor's body, it goes
    // while the other members of this class are still alive.
    fKeyField.reset();
}

// Replaces the key field, so a reference returned by an earlier call is no longer valid. A null
// class stands for TkrKeyFieldDescriptor.
template <class E>
TkrKeyFieldDescriptor& TkrKeyedFieldValidationDescriptor<E>::AddKeyField(
    const TkrKeyFieldDescriptor::Class* aClass) {
    CheckReadOnly();
    // The old key field goes before the new one is created, so the two do not exist side by side
    // under one parent. If Create throws, the rule is left without a key field.
    fKeyField.reset();
    fKeyField =
        (aClass != nullptr ? *aClass : TkrKeyFieldDescriptor::ClassInfo).Create(this, krRelatedFieldNumber);
    return *fKeyField;
}

template <class E>
void TkrKeyedFieldValidationDescriptor<E>::RemoveKeyField() {
    CheckReadOnly();
    fKeyField.reset();
}

// The field is looked up at each call and not stored, so a rule must already be related to a
// TkrFieldDescriptor when its bounds are set or loaded. The const_cast only lets const methods
// make the lookup.
template <class E>
TkrFieldDescriptor& TkrKeyedFieldValidationDescriptor<E>::Field() const {
    return static_cast<TkrFieldDescriptor&>(
        const_cast<TkrKeyedFieldValidationDescriptor*>(this)->GetRelatedDescriptorOfType(
            TkrFieldDescriptor::ClassInfo));
}

template <class E>
void TkrKeyedFieldValidationDescriptor<E>::CheckValid(bool aForBuild) {
    TkrBaseFieldValidationDescriptor::CheckValid(aForBuild);
    // The type is checked before a key field is added, so a rule on an unsuitable field is refused
    // without having been changed.
    const TkrFieldDescriptor& field = Field();
    if (krFieldTypeIn(field.Type(), bvdGetInvalidFieldTypes()))
        krRaiseDictionary<E>(DBIERR_INVALIDFLDDESC, krsdNotSupportedForFieldType,
                             {ClassType().Name, krFieldTypeValueNames[field.Type()]});
    // This check can change the object: a missing key field is filled in with the default one.
    // AddKeyField calls CheckReadOnly, so filling it in needs a writable descriptor.
    if (!fKeyField) AddKeyField();
    fKeyField->CheckValid(aForBuild);
}

template <class E>
bool TkrKeyedFieldValidationDescriptor<E>::IsEqual(const TkrDictionaryItem& aItem) const {
    // Either key field may still be null, as it is optional until CheckValid has run; that is why
    // pointers are passed.
    return TkrBaseFieldValidationDescriptor::IsEqual(aItem) &&
           CheckEqual(fKeyField.get(),
                      static_cast<const TkrKeyedFieldValidationDescriptor&>(aItem).fKeyField.get());
}

template <class E>
void TkrKeyedFieldValidationDescriptor<E>::WriteKeyField(TkrWriter& aWriter, int32_t aClientVersion) const {
    krWriteOptionalDescriptor(aWriter, fKeyField.get(), aClientVersion);
}

template <class E>
void TkrKeyedFieldValidationDescriptor<E>::ReadKeyField(TkrReader& aReader) {
    // Dropped first, so that a stream without a key field leaves none behind from before.
    fKeyField.reset();
    krReadOptionalDescriptor<E>(aReader, TkrKeyFieldDescriptor::ClassInfo, u"KeyFieldDescriptor",
                                [this](const TkrKeyFieldDescriptor::Class* aClass) -> TkrKeyFieldDescriptor& {
                                    // The stream decides the class, but creation goes through
                                    // AddKeyField, so a loaded key field gets the same parent and
                                    // owner as one added by code.
                                    return AddKeyField(aClass);
                                });
}

// The template's methods are defined in this .cpp, so other source files can use only the
// instantiations made here. A further keyed rule with its own exception class needs a line of its
// own.
template class TkrKeyedFieldValidationDescriptor<EkrMinMaxValidationDescriptorException>;
template class TkrKeyedFieldValidationDescriptor<EkrNoChangeValidationDescriptorException>;

// --- TkrMinMaxValidationDescriptor ----------------------------------------------------------------------

const TkrMinMaxValidationDescriptor::Class TkrMinMaxValidationDescriptor::ClassInfo{
    {u"TkrMinMaxValidationDescriptor", &TkrBaseFieldValidationDescriptor::ClassInfo, &ValidationRegistry},
    &Class::Make<TkrMinMaxValidationDescriptor>};

TkrMinMaxValidationDescriptor::TkrMinMaxValidationDescriptor(TkrDescriptorOwner* aParent,
                                                             std::u16string_view aName)
    : TkrKeyedFieldValidationDescriptor(aParent, aName) {}

os::Variant TkrMinMaxValidationDescriptor::BoundAsVariant(const std::vector<uint8_t>& aBound) const {
    // An empty vector means that there is no bound. Testing it first spares the field lookup.
    if (aBound.empty()) return os::Variant::Null();
    // A bound keeps the length the field had when it was set. If it has 4 bytes and the field now
    // has 8, the check below raises an error, where GetBufferAsVariant would read past the end of
    // the vector.
    const TkrFieldDescriptor& field = Field();
    // A bound is read as a whole field value: it must be as long as the field.
    if (static_cast<int64_t>(aBound.size()) != field.Length())
        krRaiseDictionary<EkrMinMaxValidationDescriptorException>(DBIERR_INVALIDFLDXFORM);
    return field.GetBufferAsVariant(aBound.data());
}

void TkrMinMaxValidationDescriptor::SetBound(std::vector<uint8_t>& aBound, const os::Variant& aValue) {
    CheckReadOnly();
    // Cleared before the conversion: an empty value removes the bound, and a value that cannot be
    // converted leaves no bound, not the old one.
    aBound.clear();
    if (krVarIsEmpty(aValue)) return;
    const TkrFieldDescriptor& field = Field();
    // The value is converted in a local buffer, so a half-written one does not reach aBound. The
    // buffer starts as zeros, which gives bytes the conversion leaves alone a fixed value; IsEqual
    // compares bounds byte by byte.
    std::vector<uint8_t> bytes(static_cast<size_t>(field.Length()));
    field.SetBufferAsVariant(bytes.data(), aValue);
    aBound = std::move(bytes);
}

os::Variant TkrMinMaxValidationDescriptor::MinAsVariant() const { return BoundAsVariant(mmvdMin); }
void TkrMinMaxValidationDescriptor::SetMinAsVariant(const os::Variant& aValue) { SetBound(mmvdMin, aValue); }
os::Variant TkrMinMaxValidationDescriptor::MaxAsVariant() const { return BoundAsVariant(mmvdMax); }
void TkrMinMaxValidationDescriptor::SetMaxAsVariant(const os::Variant& aValue) { SetBound(mmvdMax, aValue); }

bool TkrMinMaxValidationDescriptor::IsEqual(const TkrDictionaryItem& aItem) const {
    const auto& other = static_cast<const TkrMinMaxValidationDescriptor&>(aItem);
    // The base comparison stands first, so the other item's bounds are read only after it has
    // returned true.
    return TkrKeyedFieldValidationDescriptor::IsEqual(aItem) && mmvdMin == other.mmvdMin &&
           mmvdMax == other.mmvdMax;
}

void TkrMinMaxValidationDescriptor::SaveToWriter(TkrWriter& aWriter, int32_t aClientVersion) const {
    TkrBaseFieldValidationDescriptor::SaveToWriter(aWriter, aClientVersion);
    aWriter.WriteInteger(1);
    // Each bound is a flag followed by its bytes, minimum first. No length is written, because the
    // reader takes it from the field; with a 4-byte field and only a maximum set, the stream gets
    // false, true and 4 bytes.
    for (const std::vector<uint8_t>* bound : {&mmvdMin, &mmvdMax}) {
        aWriter.WriteBoolean(!bound->empty());
        aWriter.Write(bound->data(), static_cast<int32_t>(bound->size()));
    }
    WriteKeyField(aWriter, aClientVersion);
}

void TkrMinMaxValidationDescriptor::LoadFromReader(TkrReader& aReader) {
    TkrBaseFieldValidationDescriptor::LoadFromReader(aReader);
    krReadVersion<EkrMinMaxValidationDescriptorException>(aReader, 1, 1);
    // The length comes from the field, so the field's type and size must be in place before its
    // validations are loaded.
    const int32_t length = Field().Length();
    // The bounds are assigned directly, without SetBound; CheckReadOnly has already run in the
    // base class's LoadFromReader. A false flag empties a bound that was set before.
    for (std::vector<uint8_t>* bound : {&mmvdMin, &mmvdMax})
        *bound = aReader.ReadBoolean()
                     ? krReadRawBytes<EkrMinMaxValidationDescriptorException>(aReader, length)
                     : std::vector<uint8_t>();
    ReadKeyField(aReader);
}

// --- TkrNoChangeValidationDescriptor --------------------------------------------------------------------

const TkrNoChangeValidationDescriptor::Class TkrNoChangeValidationDescriptor::ClassInfo{
    {u"TkrNoChangeValidationDescriptor", &TkrBaseFieldValidationDescriptor::ClassInfo, &ValidationRegistry},
    &Class::Make<TkrNoChangeValidationDescriptor>};

TkrNoChangeValidationDescriptor::TkrNoChangeValidationDescriptor(TkrDescriptorOwner* aParent,
                                                                 std::u16string_view aName)
    : TkrKeyedFieldValidationDescriptor(aParent, aName) {}

void TkrNoChangeValidationDescriptor::SaveToWriter(TkrWriter& aWriter, int32_t aClientVersion) const {
    TkrBaseFieldValidationDescriptor::SaveToWriter(aWriter, aClientVersion);
    // Apart from the key field this class has no data, yet its part carries a version number of
    // its own, as in the other rules.
    aWriter.WriteInteger(1);
    WriteKeyField(aWriter, aClientVersion);
}

void TkrNoChangeValidationDescriptor::LoadFromReader(TkrReader& aReader) {
    TkrBaseFieldValidationDescriptor::LoadFromReader(aReader);
    krReadVersion<EkrNoChangeValidationDescriptorException>(aReader, 1, 1);
    ReadKeyField(aReader);
}

// --- TkrSqlCheckValidationDescriptor --------------------------------------------------------------------

const TkrSqlCheckValidationDescriptor::Class TkrSqlCheckValidationDescriptor::ClassInfo{
    {u"TkrSqlCheckValidationDescriptor", &TkrBaseFieldsValidationDescriptor::ClassInfo, &ValidationRegistry},
    &Class::Make<TkrSqlCheckValidationDescriptor>};

TkrSqlCheckValidationDescriptor::TkrSqlCheckValidationDescriptor(TkrDescriptorOwner* aParent,
                                                                 std::u16string_view aName)
    : TkrBaseFieldsValidationDescriptor(aParent, aName) {}

void TkrSqlCheckValidationDescriptor::SetConstraint(std::u16string_view aValue) {
    CheckReadOnly();
    scvdConstraint = aValue;
}

void TkrSqlCheckValidationDescriptor::SetErrorMessage(std::u16string_view aValue) {
    CheckReadOnly();
    scvdErrorMessage = aValue;
}

// The client bit is masked here as well as in the setter, so the result does not depend on how the
// stored set came about: with both bits stored, only the server bit is reported.
TkrApplyAtSet TkrSqlCheckValidationDescriptor::bvdGetApplyAt() const {
    return StoredApplyAt() & ~krApplyAtBit(aaClient);
}

// A set with only the client bit becomes empty, without an error.
void TkrSqlCheckValidationDescriptor::bvdSetApplyAt(TkrApplyAtSet aValue) {
    TkrBaseFieldsValidationDescriptor::bvdSetApplyAt(aValue & ~krApplyAtBit(aaClient));
}

bool TkrSqlCheckValidationDescriptor::IsEqual(const TkrDictionaryItem& aItem) const {
    const auto& other = static_cast<const TkrSqlCheckValidationDescriptor&>(aItem);
    // The error message is left out, so two checks with the same constraint and different messages
    // count as equal.
    return TkrBaseFieldsValidationDescriptor::IsEqual(aItem) && scvdConstraint == other.scvdConstraint;
}

void TkrSqlCheckValidationDescriptor::SaveToWriter(TkrWriter& aWriter, int32_t aClientVersion) const {
    TkrBaseFieldsValidationDescriptor::SaveToWriter(aWriter, aClientVersion);
    aWriter.WriteInteger(1);
    aWriter.WriteWideString(scvdConstraint);
    aWriter.WriteString(scvdErrorMessage);
}

void TkrSqlCheckValidationDescriptor::LoadFromReader(TkrReader& aReader) {
    TkrBaseFieldsValidationDescriptor::LoadFromReader(aReader);
    krReadVersion<EkrSqlCheckValidationDescriptorException>(aReader, 1, 1);
    // The order must follow SaveToWriter. Both values are plain texts, so a swap would load
    // without an error and put the message in place of the constraint.
    SetConstraint(aReader.ReadString());
    SetErrorMessage(aReader.ReadString());
}

// --- Holders --------------------------------------------------------------------------------------------

const TkrFieldValidationsDescriptor::Class TkrFieldValidationsDescriptor::ClassInfo{
    {u"TkrFieldValidationsDescriptor", &TkrDictionaryItem::ClassInfo, &ValidationsHolderRegistry},
    &Class::Make<TkrFieldValidationsDescriptor>};

TkrFieldValidationsDescriptor::TkrFieldValidationsDescriptor(TkrDescriptorOwner* aParent)
    : TkrNamedDescriptorHolder(aParent, krsdDuplicatedValidationDescriptorName, u"ValidationDescriptor") {}

// AddValidation asks this method which class a new validation must descend from;
// TkrFieldsValidationsDescriptor answers with a narrower one.
const TkrBaseFieldValidationDescriptor::Class& TkrFieldValidationsDescriptor::BaseValidationClass()
    const noexcept {
    return TkrBaseFieldValidationDescriptor::ClassInfo;
}

TkrBaseFieldValidationDescriptor& TkrFieldValidationsDescriptor::AddValidation(
    std::u16string_view aName, const TkrBaseFieldValidationDescriptor::Class* aClass) {
    // The checks of access, name and class come before Create, so a refused call leaves the holder
    // as it was.
    CheckReadOnly();
    krCheckIdentifier<EkrBaseFieldValidationDescriptorException>(aName, DBIERR_INVALIDNAME, false, true);
    CheckNameFree(aName, krsdDuplicatedValidationDescriptorName);
    const TkrBaseFieldValidationDescriptor::Class& baseClass = BaseValidationClass();
    // A null class stands for the holder's base class, which then has to pass the same test for a
    // Create function as a given one.
    const TkrBaseFieldValidationDescriptor::Class& validationClass = aClass != nullptr ? *aClass : baseClass;
    // TkrSqlCheckValidationDescriptor passes in both holders, since its parent class descends from
    // TkrBaseFieldValidationDescriptor. TkrMinMaxValidationDescriptor passes only in
    // TkrFieldValidationsDescriptor; in TkrFieldsValidationsDescriptor it is refused here.
    if (!validationClass.InheritsFrom(baseClass) || validationClass.Create == nullptr)
        krRaiseDictionary<EkrFieldValidationsDescriptorException>(
            DBIERR_INVALIDPARAM, kWrongValidationClass,
            {ClassType().Name, baseClass.Name, validationClass.Name});
    return Append(validationClass.Create(this, aName));
}

const TkrFieldsValidationsDescriptor::Class TkrFieldsValidationsDescriptor::ClassInfo{
    {u"TkrFieldsValidationsDescriptor", &TkrFieldValidationsDescriptor::ClassInfo,
     &ValidationsHolderRegistry},
    &Class::Make<TkrFieldsValidationsDescriptor>};

TkrFieldsValidationsDescriptor::TkrFieldsValidationsDescriptor(TkrDescriptorOwner* aParent)
    : TkrFieldValidationsDescriptor(aParent) {}

const TkrBaseFieldValidationDescriptor::Class& TkrFieldsValidationsDescriptor::BaseValidationClass()
    const noexcept {
    // Rules tied to a single field, such as the minimum and maximum, do not descend from this
    // class and so cannot be added to this holder.
    return TkrBaseFieldsValidationDescriptor::ClassInfo;
}

}  // namespace kr
