/*
 * Turns default-value descriptors into engines that write raw bytes, and runs those engines over
 * record buffers. The handler's CreateFor walks the fields once, builds an engine for each default
 * that applies to the requested side, and sorts it into insert and modify lists split by the
 * overwrite flag. Applying a default then goes through ApplyOne, which lets the engine write at
 * the field's offset and sets the null bit from its answer. Constants and the user name are fixed
 * when the engine is built, while date-time and GUID values are made anew at each call. The clock
 * is shared by the whole process.
 */
#include "engine/dictionary/default_value_engines.h"

#include <atomic>
#include <cstring>
#include <string>

#include "engine/dictionary/descriptor_helpers.h"
#include "engine/dictionary/engine_cursor.h"
#include "engine/dictionary/field_descriptors.h"
#include "engine/dictionary/native_bytes.h"
#include "engine/foundation/errors.h"
#include "platform/guid.h"
#include "platform/variant.h"

namespace kr {

namespace {

constexpr std::u16string_view kUnknownEngine = u"Unknown %s engine: \"%s\"";

// Read at each date-time default, so a change also reaches engines that already exist.
std::atomic<TkrDefaultValueClock> gClock{nullptr};

os::DateTime CurrentDateTime() {
    // One load into a local: the pointer tested is the pointer called, even if another thread
    // resets the clock in between.
    const TkrDefaultValueClock clock = gClock.load(std::memory_order_acquire);
    return clock != nullptr ? clock() : os::Now();
}

// CreateFor finds an engine class by name in this registry. The abstract base is not in the list.
TkrDescriptorRegistry& DefaultValueEngineRegistry() {
    return krFamilyRegistry<TkrBaseDefaultValueEngine>({{&TkrConstDefaultValueEngine::ClassInfo},
                                                        {&TkrCurrentDateTimeDefaultValueEngine::ClassInfo},
                                                        {&TkrCurrentUserDefaultValueEngine::ClassInfo},
                                                        {&TkrAutoGuidDefaultValueEngine::ClassInfo},
                                                        {&TkrEmptyDefaultValueEngine::ClassInfo}});
}

// Builds the class record of a concrete engine. The parent link lets it pass the InheritsFrom test
// in CreateFor, and Make<T> fills the factory slot that is null for the abstract base.
template <class T>
constexpr TkrBaseDefaultValueEngine::Class EngineClass(std::u16string_view aName) {
    return {{aName, &TkrBaseDefaultValueEngine::ClassInfo, &DefaultValueEngineRegistry},
            &TkrBaseDefaultValueEngine::Class::Make<T>};
}

}  // namespace

void krSetDefaultValueClock(TkrDefaultValueClock aClock) noexcept {
    gClock.store(aClock, std::memory_order_release);
}

// --- Engines --------------------------------------------------------------------------------------------

const TkrBaseDefaultValueEngine::Class TkrBaseDefaultValueEngine::ClassInfo{
    {u"TkrBaseDefaultValueEngine", nullptr, &DefaultValueEngineRegistry}, nullptr};
// The name string is the lookup key derived from the descriptor's class name, so renaming one side
// alone breaks the match.
const TkrBaseDefaultValueEngine::Class TkrConstDefaultValueEngine::ClassInfo =
    EngineClass<TkrConstDefaultValueEngine>(u"TkrConstDefaultValueEngine");
const TkrBaseDefaultValueEngine::Class TkrCurrentDateTimeDefaultValueEngine::ClassInfo =
    EngineClass<TkrCurrentDateTimeDefaultValueEngine>(u"TkrCurrentDateTimeDefaultValueEngine");
const TkrBaseDefaultValueEngine::Class TkrCurrentUserDefaultValueEngine::ClassInfo =
    EngineClass<TkrCurrentUserDefaultValueEngine>(u"TkrCurrentUserDefaultValueEngine");
const TkrBaseDefaultValueEngine::Class TkrAutoGuidDefaultValueEngine::ClassInfo =
    EngineClass<TkrAutoGuidDefaultValueEngine>(u"TkrAutoGuidDefaultValueEngine");
const TkrBaseDefaultValueEngine::Class TkrEmptyDefaultValueEngine::ClassInfo =
    EngineClass<TkrEmptyDefaultValueEngine>(u"TkrEmptyDefaultValueEngine");

TkrDescriptorRegistry& TkrBaseDefaultValueEngine::GetList() { return DefaultValueEngineRegistry(); }

// Keeps plain pointers to the descriptor and its field, so both must outlive the engine.
TkrBaseDefaultValueEngine::TkrBaseDefaultValueEngine(const TkrBaseDefaultValueDescriptor& aDescriptor,
                                                     IkrEngineCursor*)
    : bdceDescriptor(&aDescriptor), bdceFieldDescriptor(&aDescriptor.Field()) {}

std::unique_ptr<TkrBaseDefaultValueEngine> TkrBaseDefaultValueEngine::CreateFor(
    const TkrBaseDefaultValueDescriptor& aDescriptor, IkrEngineCursor* aCursor) {
    // The cast relies on the slot holding nothing but an engine class, as stored further down.
    // Once it is filled, the name search is skipped for this descriptor.
    const auto* engineClass = static_cast<const Class*>(aDescriptor.CachedEngineClass());
    if (engineClass == nullptr) {
        // For example, TkrConstDefaultValueDescriptor gives TkrConstDefaultValueEngine.
        const std::u16string name = krReplaceText(aDescriptor.ClassType().Name, u"Descriptor", u"Engine");
        const TkrDescriptorClass* found = GetList().Find(name);
        // The order matters: InheritsFrom must succeed before the downcast to Class is valid, and
        // only then can the factory be tested. A failed search caches nothing, so the next call
        // searches again.
        if (found == nullptr || !found->InheritsFrom(ClassInfo) ||
            static_cast<const Class*>(found)->Create == nullptr)
            throw EkrBaseDefaultValueEngineException(DBIERR_KR_UNSUPSUBENGINE, kUnknownEngine,
                                                     {std::u16string_view(u"DefaultValue"), name});
        engineClass = static_cast<const Class*>(found);
        // Every thread that gets here stores the same class.
        aDescriptor.SetCachedEngineClass(engineClass);
    }
    // Only the class is cached; each call makes a new engine, owned by the caller.
    return engineClass->Create(aDescriptor, aCursor);
}

TkrConstDefaultValueEngine::TkrConstDefaultValueEngine(const TkrBaseDefaultValueDescriptor& aDescriptor,
                                                       IkrEngineCursor* aCursor)
    : TkrBaseDefaultValueEngine(aDescriptor, aCursor) {
    const auto* constant = dynamic_cast<const TkrConstDefaultValueDescriptor*>(&aDescriptor);
    // Reached when a descriptor's class name leads to this engine but its C++ type is not a
    // constant descriptor.
    if (constant == nullptr) throw os::EConvertError(u"Invalid class typecast");
    // The engine holds its own bytes, so a constant changed on the descriptor later does not reach
    // an engine already built.
    cdveValue = constant->ValueBytes();
    // Never more than the field holds.
    const auto length = static_cast<size_t>(std::max(FieldDescriptor().Length(), 0));
    // SetDefaultValue copies the whole vector into the record, so a longer one would run into the
    // bytes after the field. With a length of 4 and a constant of 6 bytes, the first 4 are kept.
    if (cdveValue.size() > length) cdveValue.resize(length);
}

bool TkrConstDefaultValueEngine::SetDefaultValue(uint8_t* aFieldValue) {
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!cdveValue.empty()) std::memcpy(aFieldValue, cdveValue.data(), cdveValue.size());
    return true;
}

bool TkrCurrentDateTimeDefaultValueEngine::SetDefaultValue(uint8_t* aFieldValue) {
    // The clock is read once, so the day and the milliseconds belong to the same moment even
    // around midnight.
    const os::TimeStamp now = os::DateTimeToTimeStamp(CurrentDateTime());
    switch (FieldDescriptor().Type()) {
        case krtDate:
            krStoreLE<int32_t>(aFieldValue, now.Date);
            break;
        case krtTime:
            krStoreLE<int32_t>(aFieldValue, now.Time);
            break;
        case krtDateTime:
            // The cast makes the product a double; in 32-bit integers it would overflow. Noon on
            // day 730120 gives 730120 x 86400000 + 43200000 = 63082411200000.
            krStoreLE<double>(aFieldValue, static_cast<double>(now.Date) * 86400000.0 + now.Time);
            break;
        default:
            break;
    }
    return true;
}

TkrCurrentUserDefaultValueEngine::TkrCurrentUserDefaultValueEngine(
    const TkrBaseDefaultValueDescriptor& aDescriptor, IkrEngineCursor* aCursor)
    : TkrBaseDefaultValueEngine(aDescriptor, aCursor) {
    const TkrFieldDescriptor& field = FieldDescriptor();
    // Sized to the whole field and zeroed first, so the conversion to the field's form is done
    // here once and each record needs just a copy.
    cudveUserName.assign(static_cast<size_t>(std::max(field.Length(), 0)), 0);
    // Without a cursor the name is empty. The name is taken at this moment, so a later change of
    // the cursor's user is not followed.
    const std::u16string user = aCursor != nullptr ? aCursor->ecUserName() : std::u16string();
    if (!cudveUserName.empty()) field.SetBufferAsVariant(cudveUserName.data(), os::Variant::FromOleStr(user));
}

bool TkrCurrentUserDefaultValueEngine::SetDefaultValue(uint8_t* aFieldValue) {
    // Copies the field's full length, not just the name, so nothing of a longer earlier value
    // stays behind it.
    if (!cudveUserName.empty()) std::memcpy(aFieldValue, cudveUserName.data(), cudveUserName.size());
    return true;
}

bool TkrAutoGuidDefaultValueEngine::SetDefaultValue(uint8_t* aFieldValue) {
    os::Guid guid;
    // Leaves the buffer untouched on failure; the false result makes ApplyOne set the field's null
    // bit.
    if (!os::Guid::TryCreate(guid)) return false;
    guid.ToBytes(aFieldValue);
    return true;
}

// Zeroes the field's bytes and reports a value, so an integer field reads as 0 and is not null.
bool TkrEmptyDefaultValueEngine::SetDefaultValue(uint8_t* aFieldValue) {
    const int32_t length = FieldDescriptor().Length();
    if (length > 0) std::memset(aFieldValue, 0, static_cast<size_t>(length));
    return true;
}

// --- Handler --------------------------------------------------------------------------------------------

TkrDefaultValueHandler::TkrDefaultValueHandler(const TkrFieldsDescriptor& aFieldsDescriptor)
    : dvhFieldsDescriptor(&aFieldsDescriptor),
      dvhEnginesByIndex(static_cast<size_t>(aFieldsDescriptor.FieldCount()), nullptr) {}

std::unique_ptr<TkrDefaultValueHandler> TkrDefaultValueHandler::CreateFor(
    const TkrFieldsDescriptor& aFieldsDescriptor, TkrApplyAt aApplyAt, IkrEngineCursor* aCursor) {
    // The constructor is private, so std::make_unique could not call it.
    std::unique_ptr<TkrDefaultValueHandler> handler(new TkrDefaultValueHandler(aFieldsDescriptor));
    for (int32_t i = 0; i < aFieldsDescriptor.FieldCount(); ++i) {
        const TkrBaseDefaultValueDescriptor* descriptor = aFieldsDescriptor.FieldDescriptor(i).DefaultValue();
        // ApplyAt is a bit mask, so one default may serve both server and client.
        if (descriptor == nullptr || (descriptor->ApplyAt() & krApplyAtBit(aApplyAt)) == 0) continue;
        // dvhEngines owns the engines and the other lists borrow them. Growth of the vector moves
        // the unique_ptrs but not the engines, so the raw pointers stay valid as long as the
        // handler lives. An exception from an engine's constructor ends the whole creation.
        handler->dvhEngines.push_back(TkrBaseDefaultValueEngine::CreateFor(*descriptor, aCursor));
        TkrBaseDefaultValueEngine* engine = handler->dvhEngines.back().get();
        const size_t overwrite = descriptor->OverwriteNonNull() ? 1 : 0;
        // An engine may land in both lists, in one or in neither; in the last case it can still be
        // reached through dvhEnginesByIndex.
        if (descriptor->ApplyOnInsert()) handler->dvhEnginesInsert[overwrite].push_back(engine);
        if (descriptor->ApplyOnModify()) handler->dvhEnginesModify[overwrite].push_back(engine);
        handler->dvhEnginesByIndex[static_cast<size_t>(i)] = engine;
    }
    // Callers have to test for nullptr before they apply anything.
    if (handler->dvhEngines.empty()) return nullptr;
    return handler;
}

// The common path of whole-record and single-field defaults. The null bit is rewritten after each
// engine call, so a field that was null becomes present as soon as its engine returns true.
bool TkrDefaultValueHandler::ApplyOne(TkrBaseDefaultValueEngine& aEngine, uint8_t* aRecord) const {
    const TkrFieldDescriptor& field = aEngine.FieldDescriptor();
    const bool hasValue = aEngine.SetDefaultValue(aRecord + field.Offset());
    dvhFieldsDescriptor->SetRecordFieldNull(field.Number(), aRecord, !hasValue);
    return hasValue;
}

void TkrDefaultValueHandler::Apply(const std::array<std::vector<TkrBaseDefaultValueEngine*>, 2>& aLists,
                                   uint8_t* aRecord) const {
    // The null bits must be valid before this runs, since they decide which fields are filled. The
    // bytes are not looked at: a stored 0 counts as present and stays.
    for (TkrBaseDefaultValueEngine* engine : aLists[0])
        if (dvhFieldsDescriptor->IsRecordFieldNullFast(engine->FieldDescriptor().Number(), aRecord))
            ApplyOne(*engine, aRecord);
    for (TkrBaseDefaultValueEngine* engine : aLists[1]) ApplyOne(*engine, aRecord);
}

void TkrDefaultValueHandler::SetDefaultValuesInsert(uint8_t* aRecord) const {
    Apply(dvhEnginesInsert, aRecord);
}
void TkrDefaultValueHandler::SetDefaultValuesModify(uint8_t* aRecord) const {
    Apply(dvhEnginesModify, aRecord);
}

TkrBaseDefaultValueEngine* TkrDefaultValueHandler::EngineOf(int32_t aField) const {
    // The sign is tested first because a negative number cast to size_t would turn into a huge
    // index. Fields without a default on this side hold nullptr in the vector.
    if (aField < 0 || static_cast<size_t>(aField) >= dvhEnginesByIndex.size()) return nullptr;
    return dvhEnginesByIndex[static_cast<size_t>(aField)];
}

// False has two meanings: the field has no engine and the record is unchanged, or the engine had
// no value and the field is now null.
bool TkrDefaultValueHandler::SetDefaultValue(uint8_t* aRecord, int32_t aField) const {
    TkrBaseDefaultValueEngine* engine = EngineOf(aField);
    return engine != nullptr && ApplyOne(*engine, aRecord);
}

}  // namespace kr
