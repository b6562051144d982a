/*
 * Maps records of a source table into records of a target table, as a mapper descriptor
 * prescribes. A record engine holds one field engine per mapped target field, plus one for each
 * unmapped field that needs a default or special treatment, and runs them in turn over the two
 * record buffers. Names, conversions and defaults are resolved at construction, where problems
 * raise exceptions; mapping a record returns error codes and leaves the details in the last
 * converted exception. BeforeFirstRecord must run before the first MapRecord and BeforeCommit
 * after the last, because the auto-increment engine seeds and settles the target's counter there.
 */
#include "engine/dictionary/record_mapper_engines.h"

#include <algorithm>
#include <array>
#include <mutex>

#include "engine/dictionary/ascii_names.h"
#include "engine/dictionary/default_value_engines.h"
#include "engine/dictionary/descriptor_helpers.h"
#include "engine/dictionary/engine_cursor.h"
#include "engine/dictionary/field_descriptors.h"
#include "engine/dictionary/indices_descriptors.h"
#include "engine/dictionary/key_descriptors.h"
#include "engine/dictionary/key_engine_base.h"
#include "engine/dictionary/mapper_descriptors.h"
#include "engine/dictionary/native_bytes.h"
#include "engine/dictionary/table_descriptors.h"
#include "engine/foundation/errors.h"
#include "platform/variant.h"

namespace kr {

namespace {

constexpr std::u16string_view kUnknownEngine = u"Unknown %s engine: \"%s\"";
constexpr std::u16string_view kCRLF = u"\r\n";

TkrDescriptorRegistry& FieldMapperEngineRegistry() {
    return krFamilyRegistry<TkrBaseFieldMapperEngine>({{&TkrFieldMapperEngine::ClassInfo}});
}
TkrDescriptorRegistry& RecordMapperEngineRegistry() {
    return krFamilyRegistry<TkrBaseRecordMapperEngine>({{&TkrRecordMapperEngine::ClassInfo}});
}

// The special engine of each field type.
struct SpecialTable {
    // Guards Classes, which registration may change while other threads construct engines. The
    // array is indexed by field type, and null means that the type has no special engine.
    std::mutex Lock;
    std::array<const TkrBaseFieldMapperEngine::Class*, krFieldTypeCount> Classes{};
};
SpecialTable& Specials() {
    // The initializer runs once, on first use, so the auto-increment entry is in place before any
    // lookup or registration sees the table.
    static SpecialTable* table = [] {
        static SpecialTable t;
        t.Classes[krtAutoInc] = &TkrFieldMapperEngineAutoInc::ClassInfo;
        return &t;
    }();
    return *table;
}
// The lock covers only the lookup. The class is used after it is released, so a registered class
// object has to outlive its use.
const TkrBaseFieldMapperEngine::Class* SpecialOf(TkrFieldType aType) {
    SpecialTable& table = Specials();
    std::lock_guard<std::mutex> guard(table.Lock);
    return table.Classes[aType];
}

// Finds the engine class for a descriptor class by name: TkrFieldMapperDescriptor leads to
// TkrFieldMapperEngine. A new descriptor class therefore needs a registered engine whose name
// follows the same pattern.
template <class Base, class E>
const typename Base::Class& EngineClass(std::u16string_view aDescriptorName,
                                        std::u16string_view aFamilyWord) {
    const std::u16string name = krReplaceText(aDescriptorName, u"Descriptor", u"Engine");
    const TkrDescriptorClass* found = Base::GetList().Find(name);
    // The order of the tests matters: the cast to Base::Class is valid only once the class is
    // known to belong to the family. A class without a Create function, such as the family's base,
    // is refused like an unknown one.
    if (found == nullptr || !found->InheritsFrom(Base::ClassInfo) ||
        static_cast<const typename Base::Class*>(found)->Create == nullptr)
        throw E(DBIERR_KR_UNSUPSUBENGINE, kUnknownEngine, {aFamilyWord, name});
    return static_cast<const typename Base::Class&>(*found);
}

// aWhere is the word source or target and goes into the message, since the same field name may be
// looked up in both tables.
const TkrFieldDescriptor& FieldOrRaise(const TkrFieldsDescriptor& aFields, std::u16string_view aName,
                                       std::u16string_view aWhere) {
    const int32_t number = aFields.GetFieldFromName(aName);
    if (number < 0)
        throw EkrFieldMapperEngineException(
            DBIERR_INVALIDFIELDNAME, std::u16string(krcOrgMessageMarker()) + u" Field \"" +
                                         std::u16string(aName) + u"\" not in " + std::u16string(aWhere) +
                                         u" dictionary");
    return aFields.FieldDescriptor(number);
}

// The text of a source value for messages.
std::u16string ValueText(const TkrFieldsDescriptor& aFields, const TkrFieldDescriptor* aField,
                         const uint8_t* aRecord) {
    if (aField == nullptr) return u"NULL";
    try {
        const os::Variant value = aFields.GetFieldByIndexAsVariant(aRecord, aField->Number());
        if (value.IsNull()) return u"NULL";
        if (value.IsEmpty()) return u"EMPTY";
        if (value.IsString()) {
            // Quotes inside the text are doubled, so O'Neil appears as 'O''Neil' and the end of
            // the value stays recognizable.
            std::u16string quoted(u"'");
            for (char16_t c : value.AsString()) {
                quoted.push_back(c);
                if (c == u'\'') quoted.push_back(c);
            }
            return quoted + u"'";
        }
        return value.AsString();
    } catch (const os::Exception& e) {
        // This text is built while another error is being reported, so a value that cannot be
        // converted becomes part of the message and does not replace that error.
        return u"[Error: " + e.Message() + u"]";
    }
}

// Fetches the message of the last converted exception as the start of a longer one. With aAnyCode
// it is taken whatever its code; otherwise a message that belongs to another code is dropped as
// unrelated. If nothing remains, the marker text stands in.
std::u16string LastMessageFor(uint32_t aErrorCode, bool aAnyCode) {
    uint32_t code = 0;
    std::u16string message;
    EkrBaseException::GetLastConvertedException(code, message);
    if (!aAnyCode && code != aErrorCode) message.clear();
    if (message.empty()) message = krcOrgMessageMarker();
    return message;
}

}  // namespace

// --- Field mapper engines -------------------------------------------------------------------------------

const TkrBaseFieldMapperEngine::Class TkrBaseFieldMapperEngine::ClassInfo{
    {u"TkrBaseFieldMapperEngine", nullptr, &FieldMapperEngineRegistry}, nullptr};
const TkrBaseFieldMapperEngine::Class TkrFieldMapperEngine::ClassInfo{
    {u"TkrFieldMapperEngine", &TkrBaseFieldMapperEngine::ClassInfo, &FieldMapperEngineRegistry},
    &TkrBaseFieldMapperEngine::Class::Make<TkrFieldMapperEngine>};
// Has no registry because it is not found by descriptor name: the table of special engines selects
// it by the type of the target field.
const TkrBaseFieldMapperEngine::Class TkrFieldMapperEngineAutoInc::ClassInfo{
    {u"TkrFieldMapperEngineAutoInc", &TkrBaseFieldMapperEngine::ClassInfo, nullptr},
    &TkrBaseFieldMapperEngine::Class::Make<TkrFieldMapperEngineAutoInc>};

TkrDescriptorRegistry& TkrBaseFieldMapperEngine::GetList() { return FieldMapperEngineRegistry(); }

std::unique_ptr<TkrBaseFieldMapperEngine> TkrBaseFieldMapperEngine::CreateFor(
    const TkrFieldMapperDescriptor& aDescriptor, IkrEngineCursor& aSourceCursor,
    IkrEngineCursor& aTargetCursor) {
    return EngineClass<TkrBaseFieldMapperEngine, EkrBaseFieldMapperEngineException>(
               aDescriptor.ClassType().Name, u"FieldMapper")
        .Create(aDescriptor, aSourceCursor, aTargetCursor);
}

bool TkrBaseFieldMapperEngine::HasSpecialMapper(TkrFieldType aFieldType) noexcept {
    return SpecialOf(aFieldType) != nullptr;
}

// Registering the same class again for a type has no effect, while a different class raises. The
// type krtAutoInc is taken from the start by the built-in engine. Field engines that exist already
// keep the special engine they were built with.
void krRegisterSpecialFieldMapperEngine(const TkrBaseFieldMapperEngine::Class& aClass,
                                        TkrFieldType aFieldType) {
    SpecialTable& table = Specials();
    std::lock_guard<std::mutex> guard(table.Lock);
    if (table.Classes[aFieldType] != nullptr && table.Classes[aFieldType] != &aClass)
        throw EkrBaseFieldMapperEngineException(
            u"A special Field Mapper has already been registered for this FieldType");
    table.Classes[aFieldType] = &aClass;
}

void krUnregisterSpecialFieldMapperEngine(const TkrBaseFieldMapperEngine::Class& aClass,
                                          TkrFieldType aFieldType) {
    SpecialTable& table = Specials();
    std::lock_guard<std::mutex> guard(table.Lock);
    // A class can only remove itself; for a type held by another class the call does nothing.
    if (table.Classes[aFieldType] == &aClass) table.Classes[aFieldType] = nullptr;
}

// The initializers build on each other: the target field is looked up through
// fmeTargetFieldsDescriptor, so that member must be declared before fmeTargetFieldDesc in the
// class, whatever the order written here.
TkrFieldMapperEngine::TkrFieldMapperEngine(const TkrFieldMapperDescriptor& aDescriptor,
                                           IkrEngineCursor& aSourceCursor, IkrEngineCursor& aTargetCursor)
    : fmeSourceFieldsDescriptor(&aSourceCursor.ecTableDescriptor().FieldsDescriptor()),
      fmeTargetFieldsDescriptor(&aTargetCursor.ecTableDescriptor().FieldsDescriptor()),
      fmeTargetFieldDesc(&FieldOrRaise(*fmeTargetFieldsDescriptor, aDescriptor.TargetName(), u"target")),
      fmeDataLossAction(aDescriptor.DataLossAction()) {
    // An empty source name is legal and means that nothing is converted. The source field and the
    // method then stay unset, and only the default value and the special engine act on the target.
    if (!aDescriptor.SourceName().empty()) {
        fmeSourceFieldDesc = &FieldOrRaise(*fmeSourceFieldsDescriptor, aDescriptor.SourceName(), u"source");
        fmeFieldMapper =
            TkrBaseFieldMapper::CreateMapper(*fmeSourceFieldDesc, &aSourceCursor, *fmeTargetFieldDesc,
                                             &aTargetCursor, &aDescriptor, fmeFieldMapperMethod);
        // Whether a conversion exists shows in the method that CreateMapper fills in, not in the
        // object it returns. An impossible pair of types is thus reported before any record is
        // read.
        if (!fmeFieldMapperMethod)
            throw EkrFieldMapperEngineException(
                DBIERR_INVALIDFLDXFORM,
                std::u16string(krcOrgMessageMarker()) + std::u16string(kCRLF) + std::u16string(kCRLF) +
                    u"No valid Field Mapper available." + std::u16string(kCRLF) + std::u16string(kCRLF) +
                    u"Source Field: " + fmeSourceFieldDesc->ToString() + std::u16string(kCRLF) +
                    u"Target Field: " + fmeTargetFieldDesc->ToString());
    }
    if (aDescriptor.ApplyDefault() && fmeTargetFieldDesc->DefaultValue() != nullptr)
        fmeDefaultValueEngine =
            TkrBaseDefaultValueEngine::CreateFor(*fmeTargetFieldDesc->DefaultValue(), &aTargetCursor);
    // The target field's type decides, so a special engine also runs for a field that has no
    // source.
    if (const auto* special = SpecialOf(fmeTargetFieldDesc->Type()))
        fmeSpecialMapperEngine = special->Create(aDescriptor, aSourceCursor, aTargetCursor);
}

TkrFieldMapperEngine::~TkrFieldMapperEngine() = default;

void TkrFieldMapperEngine::BeforeFirstRecord() {
    if (fmeSpecialMapperEngine) fmeSpecialMapperEngine->BeforeFirstRecord();
}
void TkrFieldMapperEngine::BeforeCommit() {
    if (fmeSpecialMapperEngine) fmeSpecialMapperEngine->BeforeCommit();
}

// Fills one target field and returns 0 or an error code. The target ends up with the converted
// value, its default, null, or unchanged, depending on the source value and the data-loss action.
uint32_t TkrFieldMapperEngine::MapField(const uint8_t* aSource, uint8_t* aTarget) {
    const int32_t target = fmeTargetFieldDesc->Number();
    uint8_t* targetValue = aTarget + fmeTargetFieldDesc->Offset();
    // SetDefaultValue writes the value in place and answers whether it did; only then may the null
    // flag be cleared. Without a default the field becomes null, so that nothing of a failed
    // conversion remains visible.
    auto applyDefaultOrNull = [&] {
        if (fmeDefaultValueEngine && fmeDefaultValueEngine->SetDefaultValue(targetValue))
            fmeTargetFieldsDescriptor->SetRecordFieldNull(target, aTarget, false);
        else
            fmeTargetFieldsDescriptor->SetRecordField(target, aTarget, nullptr);
    };
    uint32_t result = 0;
    // The method is tested first because without a source field fmeSourceFieldDesc is null and
    // must not be followed.
    if (!fmeFieldMapperMethod ||
        fmeSourceFieldsDescriptor->IsRecordFieldNullFast(fmeSourceFieldDesc->Number(), aSource)) {
        // Without a default engine the target is not touched here at all, so it keeps what the
        // caller put into the buffer, normally the state of a freshly initialized record.
        if (fmeDefaultValueEngine)
            fmeTargetFieldsDescriptor->SetRecordFieldNull(
                target, aTarget, !fmeDefaultValueEngine->SetDefaultValue(targetValue));
    } else {
        // The method writes into the target record itself, but the null flag is separate and is
        // cleared only after success.
        result = fmeFieldMapperMethod(aSource + fmeSourceFieldDesc->Offset(), targetValue);
        if (result == 0) {
            fmeTargetFieldsDescriptor->SetRecordFieldNull(target, aTarget, false);
        } else if (result == 1 || fmeDataLossAction == dlaNull) {
            applyDefaultOrNull();
            result = 0;
        }
    }
    // Runs last because the special engine works on the finished target value and its null flag,
    // and it is skipped when the conversion failed.
    if (result == 0 && fmeSpecialMapperEngine) result = fmeSpecialMapperEngine->MapField(aSource, aTarget);
    return result != 0 ? DecorateError(result, aSource) : 0;
}

uint32_t TkrFieldMapperEngine::DecorateError(uint32_t aErrorCode, const uint8_t* aSource) const {
    // Other codes pass through with the last exception left as it is.
    if (aErrorCode != DBIERR_INVALIDFLDXFORM) return aErrorCode;
    std::u16string message = LastMessageFor(aErrorCode, true);
    message.append(kCRLF).append(kCRLF);
    message += u"Source Field: " +
               (fmeSourceFieldDesc != nullptr ? fmeSourceFieldDesc->ToString() : std::u16string()) +
               std::u16string(kCRLF);
    message += u"Target Field: " + fmeTargetFieldDesc->ToString() + std::u16string(kCRLF);
    message += u"Source Value: " + ValueText(*fmeSourceFieldsDescriptor, fmeSourceFieldDesc, aSource);
    // Stored under the same code that is returned, so that TkrRecordMapperEngine::DecorateError
    // recognizes the message as belonging to it and extends it.
    EkrBaseException::SetLastConvertedException(aErrorCode, message);
    return aErrorCode;
}

TkrFieldMapperEngineAutoInc::TkrFieldMapperEngineAutoInc(const TkrFieldMapperDescriptor& aDescriptor,
                                                         IkrEngineCursor& aSourceCursor,
                                                         IkrEngineCursor& aTargetCursor)
    : fmeaTargetCursor(&aTargetCursor),
      fmeaTargetFieldsDescriptor(&aTargetCursor.ecTableDescriptor().FieldsDescriptor()),
      fmeaTargetFieldNumber(
          FieldOrRaise(*fmeaTargetFieldsDescriptor, aDescriptor.TargetName(), u"target").Number()),
      fmeaApplyToNull(aDescriptor.ApplyDefault()) {
    // Without a source field the source table's counter has no bearing on the target and is not
    // consulted.
    if (!aDescriptor.SourceName().empty()) fmeaSourceCursor = &aSourceCursor;
}

// Starts the target at the source's counter, so that numbers generated during the run lie above
// those the source has handed out so far. A failing cursor call raises here, since there is no
// record result to carry its code.
void TkrFieldMapperEngineAutoInc::BeforeFirstRecord() {
    if (fmeaSourceCursor != nullptr) fmeaHighAutoInc = fmeaSourceCursor->sbcAutoIncGet();
    krCheck(fmeaTargetCursor->sbcAutoIncSetDirect(fmeaHighAutoInc));
}

void TkrFieldMapperEngineAutoInc::BeforeCommit() {
    if (fmeaSourceCursor != nullptr)
        fmeaHighAutoInc = std::max(fmeaHighAutoInc, fmeaSourceCursor->sbcAutoIncGet());
    krCheck(fmeaTargetCursor->sbcAutoIncSetDirect(fmeaHighAutoInc));
}

// Ignores the source record and looks at the target field as the field engine left it. With a high
// mark of 10, a value of 15 moves the mark and the table's counter to 15, a value of 7 changes
// nothing, and a null becomes 11 if defaults apply to the field, or else stays null.
uint32_t TkrFieldMapperEngineAutoInc::MapField(const uint8_t*, uint8_t* aTarget) {
    const TkrFieldDescriptor& field = fmeaTargetFieldsDescriptor->FieldDescriptor(fmeaTargetFieldNumber);
    uint8_t* value = aTarget + field.Offset();
    if (!fmeaTargetFieldsDescriptor->IsRecordFieldNullFast(fmeaTargetFieldNumber, aTarget)) {
        // The field can start at any byte of the record, so the value is copied out and not read
        // through a cast pointer. The comparison is unsigned.
        const uint32_t v = krLoadLE<uint32_t>(value);
        if (v > fmeaHighAutoInc) {
            fmeaHighAutoInc = v;
            return fmeaTargetCursor->sbcAutoIncSetDirect(v);
        }
    } else if (fmeaApplyToNull) {
        // Raising the mark first gives the next null field a new number: 11 now, 12 after it.
        krStoreLE<uint32_t>(value, ++fmeaHighAutoInc);
        fmeaTargetFieldsDescriptor->SetRecordFieldNull(fmeaTargetFieldNumber, aTarget, false);
        return fmeaTargetCursor->sbcAutoIncSetDirect(fmeaHighAutoInc);
    }
    return 0;
}

// --- Record mapper engines ------------------------------------------------------------------------------

const TkrBaseRecordMapperEngine::Class TkrBaseRecordMapperEngine::ClassInfo{
    {u"TkrBaseRecordMapperEngine", nullptr, &RecordMapperEngineRegistry}, nullptr};
const TkrBaseRecordMapperEngine::Class TkrRecordMapperEngine::ClassInfo{
    {u"TkrRecordMapperEngine", &TkrBaseRecordMapperEngine::ClassInfo, &RecordMapperEngineRegistry},
    &TkrBaseRecordMapperEngine::Class::Make<TkrRecordMapperEngine>};

TkrDescriptorRegistry& TkrBaseRecordMapperEngine::GetList() { return RecordMapperEngineRegistry(); }

std::unique_ptr<TkrBaseRecordMapperEngine> TkrBaseRecordMapperEngine::CreateFor(
    const TkrBaseRecordMapperDescriptor& aDescriptor, IkrEngineCursor& aSourceCursor,
    IkrEngineCursor& aTargetCursor) {
    return EngineClass<TkrBaseRecordMapperEngine, EkrBaseRecordMapperEngineException>(
               aDescriptor.ClassType().Name, u"RecordMapper")
        .Create(aDescriptor, aSourceCursor, aTargetCursor);
}

TkrRecordMapperEngine::TkrRecordMapperEngine(const TkrBaseRecordMapperDescriptor& aDescriptor,
                                             IkrEngineCursor& aSourceCursor, IkrEngineCursor& aTargetCursor)
    : rmeSourceCursor(&aSourceCursor) {
    // A descriptor of another class can reach this constructor through the base type; it is
    // refused because the field list exists only in TkrRecordMapperDescriptor.
    const auto* descriptor = dynamic_cast<const TkrRecordMapperDescriptor*>(&aDescriptor);
    if (descriptor == nullptr) throw os::EConvertError(u"Invalid class typecast");
    std::vector<std::u16string> mapped;
    for (int32_t i = 0; i < descriptor->FieldMapperCount(); ++i) {
        const TkrFieldMapperDescriptor& field = descriptor->FieldMapper(i);
        rmeFieldMapper.push_back(TkrBaseFieldMapperEngine::CreateFor(field, aSourceCursor, aTargetCursor));
        // The merge below needs these names in ascending krCompareAsciiNames order, so it relies
        // on the descriptor keeping its mappings sorted by target name.
        mapped.push_back(field.TargetName());
    }
    const TkrFieldsDescriptor& targetFields = aTargetCursor.ecTableDescriptor().FieldsDescriptor();
    auto targets = targetFields.GetFields();
    // Sorted with the comparison that the merge uses; a different order would make mapped fields
    // look unmapped and give them a second engine.
    std::sort(targets.begin(), targets.end(),
              [](const auto& a, const auto& b) { return krCompareAsciiNames(a.first, b.first) < 0; });
    // m only moves forward through the sorted names. With ID and NAME mapped and targets Extra,
    // ID, NAME, Extra sorts before ID and is found unmapped, ID matches at m = 0, and NAME moves m
    // to 1 and matches.
    size_t m = 0;
    for (const auto& [name, field] : targets) {
        while (m < mapped.size() && krCompareAsciiNames(mapped[m], name) < 0) ++m;
        if (m < mapped.size() && krSameAsciiNames(mapped[m], name)) continue;
        const bool hasDefault = descriptor->ApplyDefaultForUnmapped() && field->DefaultValue() != nullptr;
        // Fields with neither a default to apply nor a special engine get no engine, so MapRecord
        // leaves them as they are in the target buffer.
        if (!hasDefault && SpecialOf(field->Type()) == nullptr) continue;
        auto unmapped = std::make_unique<TkrFieldMapperDescriptor>(u"", name, dlaFail);
        // This flag also reaches the auto-increment engine, so an unmapped auto-increment field
        // gets generated numbers only when defaults for unmapped fields are on.
        unmapped->SetApplyDefault(descriptor->ApplyDefaultForUnmapped());
        rmeFieldMapper.push_back(
            TkrBaseFieldMapperEngine::CreateFor(*unmapped, aSourceCursor, aTargetCursor));
        // The record engine keeps the descriptor as long as the engine made from it. Moving the
        // pointer does not move the object, so references to it stay valid.
        rmeFieldMapperDescriptors.push_back(std::move(unmapped));
    }
}

TkrRecordMapperEngine::~TkrRecordMapperEngine() {
    rmeFieldMapper.clear();  // the engines go before the descriptors they were made from
}

void TkrRecordMapperEngine::BeforeFirstRecord() {
    for (const auto& engine : rmeFieldMapper) engine->BeforeFirstRecord();
}
void TkrRecordMapperEngine::BeforeCommit() {
    for (const auto& engine : rmeFieldMapper) engine->BeforeCommit();
}

// Stops at the first field that fails, which leaves the target record partly filled; a caller must
// not store it when the result is not 0.
uint32_t TkrRecordMapperEngine::MapRecord(const uint8_t* aSource, uint8_t* aTarget) {
    for (const auto& engine : rmeFieldMapper)
        if (const uint32_t code = engine->MapField(aSource, aTarget)) return DecorateError(code, aSource);
    return 0;
}

uint32_t TkrRecordMapperEngine::DecorateError(uint32_t aErrorCode, const uint8_t* aSource) const {
    // Only a message recorded for this same code is extended; one left by an earlier, different
    // error would mislead.
    std::u16string message = LastMessageFor(aErrorCode, false);
    message.append(kCRLF).append(kCRLF);
    message += u"Source Table: " + rmeSourceCursor->ecFullName();
    try {
        const TkrBaseTableDescriptor& table = rmeSourceCursor->ecTableDescriptor();
        const TkrFieldsDescriptor& fields = table.FieldsDescriptor();
        // Searches for an index whose key singles out the failing record, so that the message can
        // name it. The first one that qualifies is used.
        if (const TkrMainIndicesDescriptor* indices = table.IndicesDescriptor()) {
            for (int32_t i = 0; i < indices->IndexCount(); ++i) {
                const TkrIndexDescriptor& index = indices->IndexDescriptor(i);
                const auto* key = dynamic_cast<const TkrCompKeyDescriptor*>(&index.KeyDescriptor());
                // Skips indexes that allow duplicates, keys that are not made of plain fields, and
                // keys with a filter, which may not cover this record.
                if (index.Dups() == idAll || key == nullptr || key->Filter() != nullptr) continue;
                bool identifies = true;
                for (int32_t k = 0; k < key->KeyFieldCount() && identifies; ++k) {
                    const TkrKeyFieldDescriptor& keyField = key->KeyFields(k);
                    // Such a field leaves records out of the index depending on null, so the index
                    // may not contain the failing record.
                    if (keyField.NullBehaviour() == nbFilterNull ||
                        keyField.NullBehaviour() == nbFilterNonNull)
                        identifies = false;
                    // With idNull uniqueness does not extend to null keys, so each key field must
                    // be a Required one. The range test comes first because a number outside the
                    // field list has no descriptor to ask.
                    if (index.Dups() == idNull &&
                        (keyField.FieldNumber() < 0 || keyField.FieldNumber() >= fields.FieldCount() ||
                         !fields.FieldDescriptor(keyField.FieldNumber()).Required()))
                        identifies = false;
                }
                if (!identifies) continue;
                const std::unique_ptr<TkrBaseKeyEngine> engine = TkrBaseKeyEngine::CreateFor(*key);
                std::vector<uint8_t> keyBuffer(engine->KeyLength());
                // If the key cannot be built, the message goes without it; the break below applies
                // either way, so no second index is tried.
                if (engine->BuildKey(aSource, keyBuffer.data(), 0, true) == 0)
                    message += std::u16string(kCRLF) + u"Source Key (Index: " + index.Name() + u"): " +
                               engine->KeyAsString(keyBuffer.data());
                break;
            }
        }
    } catch (...) {
        // The key only adds detail: a failure to build it leaves the message without it.
    }
    // The longer message replaces the stored one under the unchanged code, which the caller
    // receives as the result of MapRecord.
    EkrBaseException::SetLastConvertedException(aErrorCode, message);
    return aErrorCode;
}

}  // namespace kr
