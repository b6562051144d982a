/*
 * Finds and builds the key engine for a key descriptor and supplies the parts of an engine that do
 * not depend on the key layout. The lookup turns the descriptor's class name into an engine class
 * name, and both creating an engine and checking a descriptor go through it. The constructor fixes
 * the key length, then takes a memory pool for that length and sets up the index filter. Record
 * comparison and the text and diagnostic output rest on the virtual BuildKey, CompareKey and
 * KeyAsVariant, which concrete engines supply.
 */
#include "engine/dictionary/key_engine_base.h"

#include <cstring>
#include <string_view>

#include "engine/dictionary/descriptor_helpers.h"
#include "engine/dictionary/filter_descriptors.h"
#include "engine/dictionary/key_descriptors.h"
#include "engine/dictionary/key_engines.h"
#include "engine/dictionary/token_key_engines.h"
#include "engine/foundation/errors.h"
#include "engine/foundation/exception_data.h"
#include "platform/format.h"
#include "platform/text.h"
#include "platform/variant.h"

namespace kr {

namespace {

constexpr std::u16string_view kUnknownEngine = u"Unknown %s engine: \"%s\"";

// The classes among which an engine is found by name. A descriptor whose engine class is not in
// this registry fails with kUnknownEngine, even if that class exists in the program.
TkrDescriptorRegistry& KeyEngineRegistry() {
    return krFamilyRegistry<TkrBaseKeyEngine>({{&TkrCompKeyEngine::ClassInfo},
                                               {&TkrNoNullCompKeyEngine::ClassInfo},
                                               {&TkrRefKeyEngine::ClassInfo},
                                               {&TkrBitArrayTokenKeyEngine::ClassInfo},
                                               {&TkrMainIndexTokenKeyEngine::ClassInfo}});
}

// The registered engine class for the descriptor, or nullptr; aName is the name looked for.
const TkrKeyEngineClass* FindEngineClass(const TkrBaseKeyDescriptor& aDescriptor, std::u16string& aName) {
    // For example, TkrRefKeyDescriptor gives TkrRefKeyEngine. The name is filled in before the
    // lookup, so that callers can quote it in the error when nothing is found.
    aName = krReplaceText(aDescriptor.ClassType().Name, u"Descriptor", u"Engine");
    const TkrDescriptorClass* found = KeyEngineRegistry().Find(aName);
    // The ancestry check has to come before the cast, which would otherwise treat a class of
    // another family as a TkrKeyEngineClass.
    if (found == nullptr || !found->InheritsFrom(TkrBaseKeyEngine::ClassInfo)) return nullptr;
    const auto* engineClass = static_cast<const TkrKeyEngineClass*>(found);
    // A class without Create, as TkrBaseKeyEngine is, counts as not found, so callers may call
    // Create without a test of their own.
    return engineClass->Create != nullptr ? engineClass : nullptr;
}

const TkrKeyEngineClass& FindEngineClassOrRaise(const TkrBaseKeyDescriptor& aDescriptor) {
    std::u16string name;
    const TkrKeyEngineClass* found = FindEngineClass(aDescriptor, name);
    if (found == nullptr)
        throw EkrBaseKeyEngineException(DBIERR_KR_UNSUPSUBENGINE, kUnknownEngine,
                                        {std::u16string_view(u"Key"), name});
    return *found;
}

uint16_t CheckedKeyLength(const TkrBaseKeyDescriptor& aDescriptor, int32_t aOverride) {
    // Zero is an override too and is refused; only a negative one falls back to the descriptor.
    // The 64-bit value is checked before it is narrowed, so 65536 raises instead of wrapping to 0.
    const int64_t length = aOverride >= 0 ? aOverride : static_cast<int64_t>(aDescriptor.KeyLen());
    if (length < 1 || length > 0xFFFF)
        throw EkrBaseKeyEngineException(DBIERR_INVALIDPARAM, u"Invalid key length: %d", {length});
    return static_cast<uint16_t>(length);
}

// A value as KeyAsString shows it.
std::u16string ValueText(const os::Variant& aValue) {
    if (aValue.IsNull()) return u"NULL";
    if (aValue.IsEmpty()) return u"EMPTY";
    try {
        if (aValue.IsString()) {
            const std::u16string text = aValue.AsString();
            std::u16string quoted(u"'");
            for (char16_t c : text) {
                if (c == u'\'') quoted += u'\'';
                quoted += c;
            }
            return quoted + u'\'';
        }
        return aValue.AsString();
    } catch (const os::Exception& e) {
        // The failure becomes the text of this one value, so the other values of the key can still
        // be shown.
        return u"[Error: " + e.Message() + u"]";
    } catch (const std::exception& e) {
        return u"[Error: " + os::AsciiToUtf16(e.what()) + u"]";
    }
}

}  // namespace

const TkrBaseKeyEngine::Class TkrBaseKeyEngine::ClassInfo{
    {{u"TkrBaseKeyEngine", nullptr, &KeyEngineRegistry}, nullptr}, nullptr, [] { return true; }};

TkrDescriptorRegistry& TkrBaseKeyEngine::GetList() { return KeyEngineRegistry(); }

// Members are initialised in the order they are declared, and the pool reads bkeKeyLength, so the
// length has to stay declared ahead of the pool.
TkrBaseKeyEngine::TkrBaseKeyEngine(const TkrBaseKeyDescriptor& aDescriptor, int32_t aKeyLength)
    : bkeKeyDescriptor(&aDescriptor),
      bkeKeyLength(CheckedKeyLength(aDescriptor, aKeyLength)),
      bkeMemoryPool(krGetPool(bkeKeyLength)) {
    if (const TkrBaseFilterDescriptor* filter = aDescriptor.Filter()) {
        // The filter sees whole records: its fields source is the table's fields.
        auto& descriptor = const_cast<TkrBaseKeyDescriptor&>(aDescriptor);
        TkrFieldsDescriptor* fields = descriptor.FindRelated<TkrFieldsDescriptor>();
        bkeFilter = TkrBaseFilterEngine::CreateFor(*filter, fields);
        bkeFilter->ActivateFilter(0);
    }
}

// Defined here because the header only forward declares the filter engine, and destroying the
// unique_ptr needs the complete type.
TkrBaseKeyEngine::~TkrBaseKeyEngine() = default;

std::unique_ptr<TkrBaseKeyEngine> TkrBaseKeyEngine::CreateFor(const TkrBaseKeyDescriptor& aDescriptor) {
    return FindEngineClassOrRaise(aDescriptor).Create(aDescriptor);
}

uint32_t TkrBaseKeyEngine::TryCreateFor(const TkrBaseKeyDescriptor& aDescriptor,
                                        std::unique_ptr<TkrBaseKeyEngine>& aEngine) {
    // Emptied first, so that the caller is not left with a stale engine when the lookup fails or
    // Create raises.
    aEngine.reset();
    std::u16string name;
    const TkrKeyEngineClass* found = FindEngineClass(aDescriptor, name);
    if (found == nullptr)
        return EkrBaseException::krSetMessage(DBIERR_KR_UNSUPSUBENGINE, kUnknownEngine,
                                              {std::u16string_view(u"Key"), name});
    aEngine = found->Create(aDescriptor);
    return 0;
}

void TkrBaseKeyEngine::CheckValidBaseFromDescriptor(const TkrBaseKeyDescriptor& aDescriptor) {
    const TkrKeyEngineClass& engineClass = FindEngineClassOrRaise(aDescriptor);
    // A class may leave CheckValid null; its descriptors then pass with no check beyond having an
    // engine.
    if (engineClass.CheckValid != nullptr) engineClass.CheckValid(aDescriptor);
}

int32_t TkrBaseKeyEngine::GetKeyFieldOffset(int32_t) const { return -1; }

bool TkrBaseKeyEngine::bkeRecordPasses(const uint8_t* aRecord) const {
    return !bkeFilter || bkeFilter->MatchesBuffer(aRecord);
}

uint8_t* TkrBaseKeyEngine::AllocKey() const {
    auto* key = static_cast<uint8_t*>(bkeMemoryPool.Alloc());
    if (key == nullptr) throw EkrBaseKeyEngineException(DBIERR_NOMEMORY);
    ClearKey(key);
    return key;
}

void TkrBaseKeyEngine::FreeKey(uint8_t*& aKey) const { bkeMemoryPool.Dispose(aKey); }

void TkrBaseKeyEngine::CopyKey(const uint8_t* aFrom, uint8_t* aTo) const {
    std::memcpy(aTo, aFrom, bkeKeyLength);
}

int TkrBaseKeyEngine::CompareKey(const uint8_t* aKey1, const uint8_t* aKey2) const {
    return CompareKey(aKey1, aKey2, 0, 0);
}

int TkrBaseKeyEngine::CompareRecord(const uint8_t* aRecord1, int64_t aRefNr1, const uint8_t* aRecord2,
                                    int64_t aRefNr2, int32_t aFieldCount, int32_t aPartialLen) const {
    // Allocated outside the try: if this raises, there is no key to give back yet.
    uint8_t* key1 = AllocKey();
    uint8_t* key2 = nullptr;
    try {
        key2 = AllocKey();
        // With the filter ignored, records that the index leaves out can be compared too; any code
        // other than 0 raises.
        if (const uint32_t code = BuildKey(aRecord1, key1, aRefNr1, true))
            throw EkrBaseKeyEngineException(code);
        if (const uint32_t code = BuildKey(aRecord2, key2, aRefNr2, true))
            throw EkrBaseKeyEngineException(code);
        const int result = CompareKey(key1, key2, aFieldCount, aPartialLen);
        FreeKey(key2);
        FreeKey(key1);
        return result;
    } catch (...) {
        FreeKey(key2);
        FreeKey(key1);
        throw;
    }
}

bool TkrBaseKeyEngine::KeyContainsNulls(const uint8_t*) const { return false; }

std::u16string TkrBaseKeyEngine::KeyAsString(const uint8_t* aKey) const {
    try {
        const os::Variant value = KeyAsVariant(aKey, -1);
        // A byte array is an array as well, but it is the value of one field; without the second
        // test each byte would be listed as a value of its own.
        if (!value.IsArray() || value.IsByteArray()) return ValueText(value);
        std::u16string text;
        for (int32_t i = value.ArrayLowBound(); i <= value.ArrayHighBound(); ++i) {
            if (!text.empty()) text += u", ";
            text += ValueText(value.ArrayElement(i));
        }
        return text;
    } catch (...) {
        // Text gathered so far is dropped, unlike in KeyAsExceptionData, which keeps the values
        // added before a failure.
        return {};
    }
}

void TkrBaseKeyEngine::KeyAsExceptionData(const uint8_t* aKey, IkrExceptionDataContainer& aContainer) const {
    try {
        const os::Variant value = KeyAsVariant(aKey, -1);
        const int32_t known = MaxFieldCount();
        auto nameOf = [&](int32_t i) -> std::u16string {
            // With three known fields, a fourth value is named Field3.
            if (i < known) return std::u16string(GetFieldDescriptor(i)->GetFieldName());
            return u"Field" + os::IntToStr(i);
        };
        if (value.IsArray() && !value.IsByteArray()) {
            const int32_t low = value.ArrayLowBound();
            // The names count from 0 while the bounds are the array's own: with a low bound of 1,
            // element 1 gets the name of key field 0.
            for (int32_t i = 0; low + i <= value.ArrayHighBound(); ++i)
                aContainer.AddValue(nameOf(i), value.ArrayElement(low + i));
        } else {
            aContainer.AddValue(known > 0 ? nameOf(0) : std::u16string(u"Field0"), value);
        }
    } catch (...) {
        // What was added stays; exception data never fails the error it describes.
    }
}

void TkrBaseKeyEngine::GetExceptionData(IkrExceptionDataContainer& aContainer) const {
    aContainer.AddValue(u"KeyLength", static_cast<int32_t>(bkeKeyLength));
    const int32_t count = MaxFieldCount();
    if (count > 0) {
        const Ref<IkrExceptionDataContainer> fields = aContainer.AddContainer(u"Fields");
        for (int32_t i = 0; i < count; ++i) {
            const IkrFieldDescriptor* field = GetFieldDescriptor(i);
            fields->AddValue(field->GetFieldName(), krFieldTypeValueNames[field->GetFieldType()]);
        }
    }
    if (bkeFilter) bkeFilter->GetExceptionData(*aContainer.AddContainer(u"Filter"));
}

os::Variant TkrBaseKeyEngine::GetFieldAsVariant(const uint8_t* aBuffer, int32_t aField) const {
    // The buffer is a key here, not a record, so aField is a position among the key fields and not
    // a field number of the table.
    return KeyAsVariant(aBuffer, aField);
}

}  // namespace kr
