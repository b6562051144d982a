/*
 * Turns validation descriptors into engines and runs them on an old and a new record buffer.
 * TkrValidationsHandler::CreateFor builds a container for the record-level rules and one for each
 * field with something to enforce on the requested side; a container creates its engines by
 * finding the class whose name has "Engine" where the descriptor's has "Descriptor". Validation
 * runs handler, container, engine, and a failing engine throws, so a normal return means the rules
 * passed. CHECK conditions go to a statement class plugged in from outside, which must be set
 * before the engines are built. Engines keep pointers to their container and descriptors, so those
 * must outlive them.
 */
#include "engine/dictionary/validation_engines.h"

#include "engine/dictionary/descriptor_helpers.h"
#include "engine/dictionary/engine_cursor.h"
#include "engine/dictionary/field_descriptors.h"
#include "engine/dictionary/key_field_engine.h"
#include "engine/dictionary/native_bytes.h"
#include "engine/dictionary/plugged_class.h"
#include "engine/dictionary/validation_descriptors.h"
#include "engine/dictionary/value_conversion.h"
#include "engine/foundation/errors.h"
#include "platform/variant.h"

namespace kr {

namespace {

// The first placeholder takes "Validation" or "Validations" for an engine or a container, the
// second the class name that was looked up.
constexpr std::u16string_view kUnknownEngine = u"Unknown %s engine: \"%s\"";
constexpr std::u16string_view kCheckNeedsSqlEngine = u"Evaluation of CHECK constraint requires an SQL engine";
// Column index meaning "the field this check belongs to" rather than a field number. Real field
// numbers must stay below it, or ColumnValue would mistake them for it.
constexpr int32_t kNewColumn = 65535;
// Added to an index to read the old record. Being larger than kNewColumn, it lets one comparison
// separate old from new: field 3 is 3 in the new record and 65539 in the old one.
constexpr int32_t kOldOffset = 65536;

// Shared by the whole process. While it is empty, CHECK engines can be built but raise when they
// validate.
TkrPluggedClass<TkrSqlCheckStatementFactory> gSqlCheckStatementClass;

// The engine classes CreateFor can find by name; a new one has to be listed here. The class
// objects hold this function's address and the list holds theirs, so neither side reads the other
// while being initialized.
TkrDescriptorRegistry& ValidationEngineRegistry() {
    return krFamilyRegistry<TkrBaseValidationEngine>({{&TkrMinMaxValidationEngine::ClassInfo},
                                                      {&TkrNoChangeValidationEngine::ClassInfo},
                                                      {&TkrNotNullValidationEngine::ClassInfo},
                                                      {&TkrSqlCheckValidationEngine::ClassInfo}});
}
// Separate from the registry of field containers, so a record-level holder cannot resolve to a
// container that expects a field index, nor the other way round.
TkrDescriptorRegistry& FieldsValidationsEngineRegistry() {
    return krFamilyRegistry<TkrFieldsValidationsEngine>({{&TkrFieldsValidationsEngine::ClassInfo}});
}
TkrDescriptorRegistry& FieldValidationsEngineRegistry() {
    return krFamilyRegistry<TkrFieldValidationsEngine>({{&TkrFieldValidationsEngine::ClassInfo}});
}

// Builds the class entry for engine T, with a factory that forwards to T's constructor. aName must
// equal the descriptor's class name with "Descriptor" replaced by "Engine", as CreateFor looks for
// exactly that.
template <class T>
constexpr TkrBaseValidationEngine::Class ValidationClass(std::u16string_view aName) {
    return {{aName, &TkrBaseValidationEngine::ClassInfo, &ValidationEngineRegistry},
            [](TkrBaseValidationsEngine& aParent, const TkrBaseFieldValidationDescriptor& aDescriptor,
               IkrEngineCursor* aCursor) -> std::unique_ptr<TkrBaseValidationEngine> {
                return std::unique_ptr<TkrBaseValidationEngine>(new T(aParent, aDescriptor, aCursor));
            }};
}

template <class T>
const T& DescriptorAs(const TkrBaseFieldValidationDescriptor& aDescriptor) {
    // The pointer form of dynamic_cast yields null on a mismatch, so a wrong descriptor class
    // raises EConvertError instead of std::bad_cast.
    const T* typed = dynamic_cast<const T*>(&aDescriptor);
    if (typed == nullptr) throw os::EConvertError(u"Invalid class typecast");
    return *typed;
}

// The key-field engine of a keyed validation (its own key field describes how values compare).
template <class D, class E>
std::unique_ptr<TkrCompositeKeyFieldEngine> KeyFieldEngineOf(const D& aDescriptor) {
    // The descriptor's CheckValid adds a missing key field, so a descriptor that went through it
    // does not fail here; one that skipped it raises as the engine's own exception class E.
    if (aDescriptor.KeyField() == nullptr) throw E(DBIERR_INVALIDDESC);
    return TkrCompositeKeyFieldEngine::CreateEngine(*aDescriptor.KeyField());
}

// The class a container descriptor names ("Descriptor" -> "Engine") in aRegistry; 15503 as E.
template <class E>
const TkrBaseValidationsEngine::Class& ContainerClass(const TkrDictionaryItem& aDescriptor,
                                                      TkrDescriptorRegistry& aRegistry,
                                                      const TkrDescriptorClass& aBase) {
    // For example, "TkrFieldValidationsDescriptor" becomes "TkrFieldValidationsEngine".
    const std::u16string name = krReplaceText(aDescriptor.ClassType().Name, u"Descriptor", u"Engine");
    const TkrDescriptorClass* found = aRegistry.Find(name);
    // Ancestry is tested before the static_cast, which is valid only for classes of this family. A
    // null Create marks an abstract class that can be found but not instantiated.
    if (found == nullptr || !found->InheritsFrom(aBase) ||
        static_cast<const TkrBaseValidationsEngine::Class*>(found)->Create == nullptr)
        throw E(DBIERR_KR_UNSUPSUBENGINE, kUnknownEngine, {std::u16string_view(u"Validations"), name});
    return static_cast<const TkrBaseValidationsEngine::Class&>(*found);
}

}  // namespace

// --- CHECK statement ------------------------------------------------------------------------------------

bool krSetSqlCheckStatementClass(TkrSqlCheckStatementFactory aFactory) noexcept {
    // Affects only engines built afterwards: TkrSqlCheckValidationEngine asks for the factory
    // once, in its constructor.
    return gSqlCheckStatementClass.Set(aFactory);
}
void krClearSqlCheckStatementClass(TkrSqlCheckStatementFactory aFactory) noexcept {
    gSqlCheckStatementClass.Clear(aFactory);
}
TkrSqlCheckStatementFactory krSqlCheckStatementClass() noexcept { return gSqlCheckStatementClass.Get(); }

// aFieldDescriptor is null for a record-level check; the names NEW and OLD then have no special
// meaning in ResolveColumn.
TkrBaseSqlCheckStatement::TkrBaseSqlCheckStatement(const TkrFieldsDescriptor& aFieldsDescriptor,
                                                   const TkrFieldDescriptor* aFieldDescriptor,
                                                   IkrEngineCursor* aCursor)
    : bscsFieldsDescriptor(aFieldsDescriptor), bscsFieldDescriptor(aFieldDescriptor), bscsCursor(aCursor) {}

// Evaluate takes no arguments, so the buffers are passed to it through members that ColumnValue
// reads. One statement therefore cannot serve two validations at the same time.
bool TkrBaseSqlCheckStatement::ValidateField(const uint8_t* aOldField, const uint8_t* aOldRecord,
                                             const uint8_t* aNewField, const uint8_t* aNewRecord) {
    bscsOldField = aOldField;
    bscsOldRecord = aOldRecord;
    bscsNewField = aNewField;
    bscsNewRecord = aNewRecord;
    bool passed;
    try {
        passed = Evaluate();
    } catch (...) {
        passed = false;  // an evaluation that fails is a failed check
    }
    // Reached after a failed evaluation too, since the handler above swallows the exception. The
    // pointers belong to the caller and may dangle after this call; once cleared, ColumnValue
    // returns null instead of reading them.
    bscsOldField = bscsOldRecord = bscsNewField = bscsNewRecord = nullptr;
    return passed;
}

// The default gives null for any BLOB. ColumnValue comes here only when BlobsSupported() is true,
// passing the 64-bit value found in the record and whether that was the old record.
os::Variant TkrBaseSqlCheckStatement::BlobAsVariant(const TkrFieldDescriptor&, int64_t, bool) {
    return os::Variant::Null();
}

// Maps a name in the condition to an index for ColumnValue, or returns -1 if it names no usable
// column. Type, size and decimals are written only on success. Callers must go by the result and
// not by aField, which is already set when a BLOB column is refused.
int32_t TkrBaseSqlCheckStatement::ResolveColumn(std::u16string_view aName, TkrFieldType& aType,
                                                int32_t& aSize, int32_t& aDecPl,
                                                const TkrFieldDescriptor*& aField) const {
    int32_t index = -1;
    aField = nullptr;
    // NEW and OLD are tested before field names, so in a field-level check they hide fields that
    // are called the same.
    if (bscsFieldDescriptor != nullptr && krSameAsciiNames(aName, u"NEW")) {
        index = kNewColumn;
        aField = bscsFieldDescriptor;
    } else if (bscsFieldDescriptor != nullptr && krSameAsciiNames(aName, u"OLD")) {
        // 65535 + 65536 = 131071; ColumnValue subtracts the offset again and arrives at
        // kNewColumn.
        index = kNewColumn + kOldOffset;
        aField = bscsFieldDescriptor;
    } else {
        // "OLD$Amount" with Amount as number 2 gives 2 + 65536 = 65538. The size test leaves a
        // bare "OLD$" to be looked up as an ordinary field name.
        const bool old = aName.size() > 4 && krSameAsciiNames(aName.substr(0, 4), u"OLD$");
        const int32_t number = bscsFieldsDescriptor.GetFieldFromName(old ? aName.substr(4) : aName);
        if (number >= 0) {
            aField = &bscsFieldsDescriptor.FieldDescriptor(number);
            index = number + (old ? kOldOffset : 0);
        }
    }
    if (aField == nullptr) return -1;
    // Refusing the column here lets the condition fail to resolve, rather than compare against a
    // value that would always be null.
    if (krIsBlobFieldType(aField->Type()) && !BlobsSupported()) return -1;
    aType = aField->Type();
    aSize = aField->Units();
    aDecPl = aField->DecPl();
    return index;
}

// Reverses ResolveColumn: first the old or new record, then the column. An index outside the known
// columns yields null and does not raise.
os::Variant TkrBaseSqlCheckStatement::ColumnValue(int32_t aIndex) {
    const bool old = aIndex >= kOldOffset;
    const int32_t column = old ? aIndex - kOldOffset : aIndex;
    const uint8_t* record = old ? bscsOldRecord : bscsNewRecord;
    const TkrFieldDescriptor* field = nullptr;
    if (column == kNewColumn)
        field = bscsFieldDescriptor;
    else if (column >= 0 && column < bscsFieldsDescriptor.FieldCount())
        field = &bscsFieldsDescriptor.FieldDescriptor(column);
    // The record is null when the caller passed none, such as the old one of a record that did not
    // exist before, and outside ValidateField. Its columns then read as null in the condition.
    if (field == nullptr || record == nullptr) return os::Variant::Null();
    const uint8_t* value = bscsFieldsDescriptor.GetRecordFieldForFilter(field->Number(), record);
    if (value == nullptr) return os::Variant::Null();
    // The record holds only a 64-bit little-endian value for a BLOB and not its content, so it
    // must not go through the native conversion below.
    if (krIsBlobFieldType(field->Type())) {
        if (!BlobsSupported()) return os::Variant::Null();
        return BlobAsVariant(*field, krLoadLE<int64_t>(value), old);
    }
    return VariantFromNative(field->Type(), field->UsedStorageCodePage(), field->Units(), field->DecPl(),
                             value, field->Length());
}

// --- Validation engines ---------------------------------------------------------------------------------

const TkrBaseValidationEngine::Class TkrBaseValidationEngine::ClassInfo{
    {u"TkrBaseValidationEngine", nullptr, &ValidationEngineRegistry}, nullptr};
const TkrBaseValidationEngine::Class TkrMinMaxValidationEngine::ClassInfo =
    ValidationClass<TkrMinMaxValidationEngine>(u"TkrMinMaxValidationEngine");
const TkrBaseValidationEngine::Class TkrNoChangeValidationEngine::ClassInfo =
    ValidationClass<TkrNoChangeValidationEngine>(u"TkrNoChangeValidationEngine");
const TkrBaseValidationEngine::Class TkrNotNullValidationEngine::ClassInfo =
    ValidationClass<TkrNotNullValidationEngine>(u"TkrNotNullValidationEngine");
const TkrBaseValidationEngine::Class TkrSqlCheckValidationEngine::ClassInfo =
    ValidationClass<TkrSqlCheckValidationEngine>(u"TkrSqlCheckValidationEngine");

TkrDescriptorRegistry& TkrBaseValidationEngine::GetList() { return ValidationEngineRegistry(); }

// aDescriptor may be null, as for the not-null engine, which leaves the name empty. The
// container's address is stored, so a container must stay where it is once it has engines.
TkrBaseValidationEngine::TkrBaseValidationEngine(TkrBaseValidationsEngine& aParent,
                                                 const TkrBaseFieldValidationDescriptor* aDescriptor,
                                                 IkrEngineCursor* aCursor)
    : bveParent(&aParent),
      bveDescriptor(aDescriptor),
      bveName(aDescriptor != nullptr ? aDescriptor->Name() : std::u16string()),
      bveCursor(aCursor) {}

// Has two negative outcomes: null means the validation does not apply on this side and is to be
// skipped, while a class without an engine raises, so that a rule is not dropped silently.
std::unique_ptr<TkrBaseValidationEngine> TkrBaseValidationEngine::CreateFor(
    TkrBaseValidationsEngine& aParent, const TkrBaseFieldValidationDescriptor* aDescriptor,
    TkrApplyAt aApplyAt, IkrEngineCursor* aCursor) {
    // A validation with only the server bit gives 0 when asked for the client. CHECK validations
    // drop out there for the same reason, since their ApplyAt never includes the client.
    if (aDescriptor == nullptr || (aDescriptor->ApplyAt() & krApplyAtBit(aApplyAt)) == 0) return nullptr;
    const std::u16string name = krReplaceText(aDescriptor->ClassType().Name, u"Descriptor", u"Engine");
    const TkrDescriptorClass* found = GetList().Find(name);
    // The side was tested first, so a class without an engine raises only where its validation
    // would have to run.
    if (found == nullptr || !found->InheritsFrom(ClassInfo) ||
        static_cast<const Class*>(found)->Create == nullptr)
        throw EkrBaseFieldValidationEngineException(DBIERR_KR_UNSUPSUBENGINE, kUnknownEngine,
                                                    {std::u16string_view(u"Validation"), name});
    return static_cast<const Class*>(found)->Create(aParent, *aDescriptor, aCursor);
}

TkrBaseFieldValidationEngine::TkrBaseFieldValidationEngine(
    TkrBaseValidationsEngine& aParent, const TkrBaseFieldValidationDescriptor* aDescriptor,
    IkrEngineCursor* aCursor)
    : TkrBaseValidationEngine(aParent, aDescriptor, aCursor) {
    // A container without a field leaves the name empty, and bfvValidationMessage uses that to
    // choose its wording.
    if (const TkrFieldDescriptor* field = aParent.FieldDescriptor()) bfvFieldName = field->Name();
}

std::u16string TkrBaseFieldValidationEngine::bfvGetErrorMessage() const {
    return std::u16string(krcOrgMessageMarker());
}

// For a validation "Range" on "Amount" the text starts with: Field validation "Range" for field
// "Amount" failed. Without a field name it starts with: Fields validation "Range" failed.
std::u16string TkrBaseFieldValidationEngine::bfvValidationMessage() const {
    const std::u16string text = bfvGetErrorMessage();
    if (!bfvFieldName.empty())
        return u"Field validation \"" + bveName + u"\" for field \"" + bfvFieldName + u"\" failed: " + text;
    return u"Fields validation \"" + bveName + u"\" failed: " + text;
}

// Min/max.
TkrMinMaxValidationEngine::TkrMinMaxValidationEngine(TkrBaseValidationsEngine& aParent,
                                                     const TkrBaseFieldValidationDescriptor& aDescriptor,
                                                     IkrEngineCursor* aCursor)
    : TkrBaseFieldValidationEngine(aParent, &aDescriptor, aCursor) {
    // The key-field engine is created even if both bounds are empty, so a missing key field shows
    // up at construction and not at the first record.
    const auto& descriptor = DescriptorAs<TkrMinMaxValidationDescriptor>(aDescriptor);
    mmveKeyFieldEngine =
        KeyFieldEngineOf<TkrMinMaxValidationDescriptor, EkrMinMaxValidationEngineException>(descriptor);
    mmveMin = descriptor.Min();
    mmveMax = descriptor.Max();
}
TkrMinMaxValidationEngine::~TkrMinMaxValidationEngine() = default;

// Looks only at the new value, and both bounds are inclusive. With a minimum of 42, the value 41
// compares as -1 and raises, while 42 compares as 0 and passes. The tests rely on
// CompareFieldDirect returning exactly -1 or 1 for an ordering.
void TkrMinMaxValidationEngine::ValidateField(const uint8_t*, const uint8_t*, const uint8_t* aNewField,
                                              const uint8_t*) {
    // Null passes whatever the bounds are; refusing null is the task of the not-null engine.
    if (aNewField == nullptr) return;
    if (!mmveMin.empty() && mmveKeyFieldEngine->CompareFieldDirect(aNewField, mmveMin.data()) == -1)
        bfvRaiseValidationError(DBIERR_MINVALERR);
    if (!mmveMax.empty() && mmveKeyFieldEngine->CompareFieldDirect(aNewField, mmveMax.data()) == 1)
        bfvRaiseValidationError(DBIERR_MAXVALERR);
}

void TkrMinMaxValidationEngine::bfvRaiseValidationError(uint32_t aErrorCode) const {
    throw EkrMinMaxValidationEngineException(aErrorCode, bfvValidationMessage());
}

// No change.
TkrNoChangeValidationEngine::TkrNoChangeValidationEngine(TkrBaseValidationsEngine& aParent,
                                                         const TkrBaseFieldValidationDescriptor& aDescriptor,
                                                         IkrEngineCursor* aCursor)
    : TkrBaseFieldValidationEngine(aParent, &aDescriptor, aCursor) {
    ncveKeyFieldEngine =
        KeyFieldEngineOf<TkrNoChangeValidationDescriptor, EkrNoChangeValidationEngineException>(
            DescriptorAs<TkrNoChangeValidationDescriptor>(aDescriptor));
}
TkrNoChangeValidationEngine::~TkrNoChangeValidationEngine() = default;

void TkrNoChangeValidationEngine::ValidateField(const uint8_t* aOldField, const uint8_t* aOldRecord,
                                                const uint8_t* aNewField, const uint8_t* aNewRecord) {
    // Without an old or a new record there is no change to judge. An old value of null passes too,
    // so an empty field can be filled once: null to 5 is accepted, 5 to 6 is not.
    if (aOldRecord == nullptr || aNewRecord == nullptr || aOldField == nullptr) return;
    // Clearing a stored value counts as a change. The null test has to come first because the
    // comparison reads through both pointers.
    if (aNewField == nullptr || ncveKeyFieldEngine->CompareFieldDirect(aOldField, aNewField) != 0)
        bfvRaiseValidationError(DBIERR_READONLYFLD);
}

void TkrNoChangeValidationEngine::bfvRaiseValidationError(uint32_t aErrorCode) const {
    throw EkrNoChangeValidationEngineException(aErrorCode, bfvValidationMessage());
}

// Not null.
TkrNotNullValidationEngine::TkrNotNullValidationEngine(TkrBaseValidationsEngine& aParent,
                                                       const TkrBaseFieldValidationDescriptor&,
                                                       IkrEngineCursor*)
    : TkrNotNullValidationEngine(aParent) {}

// Needs no descriptor, because the rule comes from the field's Required flag. The base leaves the
// name empty in that case, so a fixed one is set for the message.
TkrNotNullValidationEngine::TkrNotNullValidationEngine(TkrBaseValidationsEngine& aParent)
    : TkrBaseFieldValidationEngine(aParent, nullptr, nullptr) {
    bveName = u"$required";
}

void TkrNotNullValidationEngine::ValidateField(const uint8_t*, const uint8_t*, const uint8_t* aNewField,
                                               const uint8_t*) {
    if (aNewField == nullptr) bfvRaiseValidationError(DBIERR_REQDERR);
}

void TkrNotNullValidationEngine::bfvRaiseValidationError(uint32_t aErrorCode) const {
    throw EkrNotNullValidationEngineException(aErrorCode, bfvValidationMessage());
}

// CHECK.
TkrSqlCheckValidationEngine::TkrSqlCheckValidationEngine(TkrBaseValidationsEngine& aParent,
                                                         const TkrBaseFieldValidationDescriptor& aDescriptor,
                                                         IkrEngineCursor* aCursor)
    : TkrBaseFieldsValidationEngine(aParent, &aDescriptor, aCursor),
      scveSqlCheckDescriptor(&DescriptorAs<TkrSqlCheckValidationDescriptor>(aDescriptor)) {
    // Without a factory the statement stays empty and construction still succeeds, so a table with
    // a CHECK can get its handler; the error comes when a record is validated.
    if (const TkrSqlCheckStatementFactory factory = krSqlCheckStatementClass())
        scveSqlCheckStatement = factory(aParent.FieldsDescriptor(), aParent.FieldDescriptor(), aCursor,
                                        scveSqlCheckDescriptor->Constraint());
}
TkrSqlCheckValidationEngine::~TkrSqlCheckValidationEngine() = default;

void TkrSqlCheckValidationEngine::ValidateField(const uint8_t* aOldField, const uint8_t* aOldRecord,
                                                const uint8_t* aNewField, const uint8_t* aNewRecord) {
    // Reported with a code of its own, so that a condition nobody could evaluate is not taken for
    // one that was violated.
    if (!scveSqlCheckStatement)
        throw EkrSqlCheckValidationEngineException(DBIERR_NOTSUPPORTED, kCheckNeedsSqlEngine);
    // False also covers an evaluation that threw, so an error inside the condition rejects the
    // record.
    if (!scveSqlCheckStatement->ValidateField(aOldField, aOldRecord, aNewField, aNewRecord))
        bfvRaiseValidationError(DBIERR_CHECKCONSTRAINTFAILED);
}

// A record-level condition has no field of its own; it gets its values from the two records
// through ColumnValue.
void TkrSqlCheckValidationEngine::ValidateRecord(const uint8_t* aOldRecord, const uint8_t* aNewRecord) {
    ValidateField(nullptr, aOldRecord, nullptr, aNewRecord);
}

// A text set on the descriptor replaces only the last part of the message; bfvValidationMessage
// still puts the validation's and field's names in front.
std::u16string TkrSqlCheckValidationEngine::bfvGetErrorMessage() const {
    if (!scveSqlCheckDescriptor->ErrorMessage().empty()) return scveSqlCheckDescriptor->ErrorMessage();
    return TkrBaseFieldsValidationEngine::bfvGetErrorMessage();
}

void TkrSqlCheckValidationEngine::bfvRaiseValidationError(uint32_t aErrorCode) const {
    throw EkrSqlCheckValidationEngineException(aErrorCode, bfvValidationMessage());
}

// --- Containers -----------------------------------------------------------------------------------------

const TkrBaseValidationsEngine::Class TkrFieldsValidationsEngine::ClassInfo{
    {u"TkrFieldsValidationsEngine", nullptr, &FieldsValidationsEngineRegistry},
    [](const TkrFieldsDescriptor& aFields, int32_t aField, const TkrFieldValidationsDescriptor* aValidations,
       TkrApplyAt aApplyAt, IkrEngineCursor* aCursor) -> std::unique_ptr<TkrBaseValidationsEngine> {
        return std::unique_ptr<TkrBaseValidationsEngine>(
            new TkrFieldsValidationsEngine(aFields, aField, aValidations, aApplyAt, aCursor));
    }};
const TkrBaseValidationsEngine::Class TkrFieldValidationsEngine::ClassInfo{
    {u"TkrFieldValidationsEngine", nullptr, &FieldValidationsEngineRegistry},
    [](const TkrFieldsDescriptor& aFields, int32_t aField, const TkrFieldValidationsDescriptor* aValidations,
       TkrApplyAt aApplyAt, IkrEngineCursor* aCursor) -> std::unique_ptr<TkrBaseValidationsEngine> {
        return std::unique_ptr<TkrBaseValidationsEngine>(
            new TkrFieldValidationsEngine(aFields, aField, aValidations, aApplyAt, aCursor));
    }};

TkrDescriptorRegistry& TkrFieldsValidationsEngine::GetList() { return FieldsValidationsEngineRegistry(); }
TkrDescriptorRegistry& TkrFieldValidationsEngine::GetList() { return FieldValidationsEngineRegistry(); }

// The unnamed parameter is the field index, which is meaningless here. It keeps the signature
// equal to that of the field container, so both fit the same Create type.
TkrFieldsValidationsEngine::TkrFieldsValidationsEngine(const TkrFieldsDescriptor& aFieldsDescriptor, int32_t,
                                                       const TkrFieldValidationsDescriptor* aValidations,
                                                       TkrApplyAt aApplyAt, IkrEngineCursor* aCursor)
    : TkrBaseValidationsEngine(aFieldsDescriptor) {
    if (aValidations == nullptr) return;
    // Engines keep the order of the descriptors. A null from CreateFor is skipped, so the
    // container can end up empty, and CreateFor of the handler then discards it.
    for (int32_t i = 0; i < aValidations->ValidationCount(); ++i)
        if (auto engine = TkrBaseValidationEngine::CreateFor(*this, &aValidations->ValidationDescriptor(i),
                                                             aApplyAt, aCursor))
            veEngines.push_back(std::move(engine));
}

void TkrFieldsValidationsEngine::ValidateRecord(const uint8_t* aOldRecord, const uint8_t* aNewRecord) {
    for (const auto& engine : veEngines) {
        // Record-level engines get whole records. Others are called with null field pointers, as
        // this container has no field whose value it could pass.
        if (auto* recordEngine = dynamic_cast<TkrBaseFieldsValidationEngine*>(engine.get()))
            recordEngine->ValidateRecord(aOldRecord, aNewRecord);
        else
            static_cast<TkrBaseFieldValidationEngine&>(*engine).ValidateField(nullptr, aOldRecord, nullptr,
                                                                              aNewRecord);
    }
}

TkrFieldValidationsEngine::TkrFieldValidationsEngine(const TkrFieldsDescriptor& aFieldsDescriptor,
                                                     int32_t aFieldIndex,
                                                     const TkrFieldValidationsDescriptor* aValidations,
                                                     TkrApplyAt aApplyAt, IkrEngineCursor* aCursor)
    : TkrBaseValidationsEngine(aFieldsDescriptor),
      veFieldDescriptor(&aFieldsDescriptor.FieldDescriptor(aFieldIndex)),
      veFieldIndex(aFieldIndex) {
    // Comes before the declared validations, so a missing value is reported as such and not by a
    // later rule. It is added on the server only; on the client a required field without
    // validations gets an empty container.
    if (veFieldDescriptor->Required() && aApplyAt == aaServer)
        veEngines.push_back(std::make_unique<TkrNotNullValidationEngine>(*this));
    if (aValidations == nullptr) return;
    for (int32_t i = 0; i < aValidations->ValidationCount(); ++i)
        if (auto engine = TkrBaseValidationEngine::CreateFor(*this, &aValidations->ValidationDescriptor(i),
                                                             aApplyAt, aCursor))
            veEngines.push_back(std::move(engine));
}

// Finds the field in both records once and hands the same pointers to each engine, together with
// the records, which the no-change and CHECK engines need. The cast below requires that any engine
// class in a field container derives from TkrBaseFieldValidationEngine.
void TkrFieldValidationsEngine::ValidateRecord(const uint8_t* aOldRecord, const uint8_t* aNewRecord) {
    const TkrFieldsDescriptor& fields = FieldsDescriptor();
    const uint8_t* oldField = fields.GetRecordFieldForFilter(veFieldIndex, aOldRecord);
    const uint8_t* newField = fields.GetRecordFieldForFilter(veFieldIndex, aNewRecord);
    for (const auto& engine : veEngines)
        static_cast<TkrBaseFieldValidationEngine&>(*engine).ValidateField(oldField, aOldRecord, newField,
                                                                          aNewRecord);
}

// --- Handler --------------------------------------------------------------------------------------------

TkrValidationsHandler::TkrValidationsHandler(const TkrFieldsDescriptor& aFieldsDescriptor)
    : vhFieldsDescriptor(&aFieldsDescriptor),
      vhEnginesByIndex(static_cast<size_t>(aFieldsDescriptor.FieldCount()), nullptr) {}

// Returns null when nothing has to be enforced on this side, so callers must test the result; it
// saves them a pass over each record.
std::unique_ptr<TkrValidationsHandler> TkrValidationsHandler::CreateFor(
    const TkrFieldsDescriptor& aFieldsDescriptor, TkrApplyAt aApplyAt, IkrEngineCursor* aCursor) {
    std::unique_ptr<TkrValidationsHandler> handler(new TkrValidationsHandler(aFieldsDescriptor));
    if (const TkrDictionaryItem* validations = aFieldsDescriptor.Validations()) {
        // The class found by name is kept on the fields descriptor, so later handlers for the same
        // table skip the registry search. Field containers are looked up afresh each time.
        auto* containerClass =
            static_cast<const TkrBaseValidationsEngine::Class*>(aFieldsDescriptor.CachedEngineClass());
        if (containerClass == nullptr) {
            containerClass = &ContainerClass<EkrFieldsValidationsEngineException>(
                *validations, FieldsValidationsEngineRegistry(), TkrFieldsValidationsEngine::ClassInfo);
            aFieldsDescriptor.SetCachedEngineClass(containerClass);  // every writer stores the same class
        }
        // -1 stands for "no field". A holder of another class makes the dynamic_cast null, which
        // gives an empty container.
        auto container = containerClass->Create(
            aFieldsDescriptor, -1, dynamic_cast<const TkrFieldValidationsDescriptor*>(validations), aApplyAt,
            aCursor);
        if (!container->Empty()) {
            // The raw pointer is taken before the move. It stays valid because moving a unique_ptr
            // hands over ownership without relocating the container.
            handler->vhFieldsEngine = container.get();
            handler->vhEngines.push_back(std::move(container));
        }
    }
    for (int32_t i = 0; i < aFieldsDescriptor.FieldCount(); ++i) {
        const TkrFieldDescriptor& field = aFieldsDescriptor.FieldDescriptor(i);
        std::unique_ptr<TkrBaseValidationsEngine> container;
        // The field container adds the not-null rule itself, so the branch for required fields is
        // needed only when the field has no holder.
        if (const TkrDictionaryItem* validations = field.Validations()) {
            const auto& containerClass = ContainerClass<EkrFieldValidationsEngineException>(
                *validations, FieldValidationsEngineRegistry(), TkrFieldValidationsEngine::ClassInfo);
            container = containerClass.Create(aFieldsDescriptor, i,
                                              dynamic_cast<const TkrFieldValidationsDescriptor*>(validations),
                                              aApplyAt, aCursor);
        } else if (field.Required()) {
            container =
                std::make_unique<TkrFieldValidationsEngine>(aFieldsDescriptor, i, nullptr, aApplyAt, aCursor);
        }
        // Fields without a container keep the null entry from the constructor, which ValidateField
        // treats as nothing to check.
        if (!container || container->Empty()) continue;
        handler->vhEnginesByIndex[static_cast<size_t>(i)] = container.get();
        handler->vhEngines.push_back(std::move(container));
    }
    if (handler->vhEngines.empty()) return nullptr;
    return handler;
}

// Runs record-level rules first and then the fields by ascending index, the order in which
// CreateFor appended them. The first failure throws, so later containers are not asked and one
// error is reported per call.
void TkrValidationsHandler::ValidateRecord(const uint8_t* aOldRecord, const uint8_t* aNewRecord) const {
    for (const auto& container : vhEngines) container->ValidateRecord(aOldRecord, aNewRecord);
}

// Checks a single field, or the record-level rules for -1. An index out of range or without rules
// does nothing. Whole records are passed on because the container locates its field itself.
void TkrValidationsHandler::ValidateField(const uint8_t* aOldRecord, const uint8_t* aNewRecord,
                                          int32_t aField) const {
    TkrBaseValidationsEngine* container = nullptr;
    if (aField == -1)
        container = vhFieldsEngine;
    else if (aField >= 0 && static_cast<size_t>(aField) < vhEnginesByIndex.size())
        container = vhEnginesByIndex[static_cast<size_t>(aField)];
    if (container != nullptr) container->ValidateRecord(aOldRecord, aNewRecord);
}

}  // namespace kr
