/*
 * Builds, compares and reads back index keys, made either from a run of record fields or from the
 * record's reference number alone. The composite constructor turns the descriptor into a flat
 * table of offsets, null order and filter flags, and the later methods work from that table
 * instead of the descriptor. BuildKey writes the layout that the key compares, KeyAsVariant and
 * the filter lookup rely on. CompareRecord takes the same decisions straight from two records, so
 * both paths have to order alike.
 */
#include "engine/dictionary/key_engines.h"

#include <algorithm>
#include <cstring>

#include "engine/dictionary/ascii_names.h"
#include "engine/dictionary/key_descriptors.h"
#include "engine/dictionary/native_bytes.h"
#include "engine/foundation/errors.h"
#include "platform/exceptions.h"
#include "platform/variant.h"

namespace kr {

namespace {

// The key engine registry (key_engine_base.cpp fills it with these classes).
TkrDescriptorRegistry& Registry() { return TkrBaseKeyEngine::GetList(); }

// Guards the static_cast, which checks nothing by itself. The constructor calls this in its
// initializer list, so a descriptor of another class throws before the base engine is built from
// it.
const TkrCompKeyDescriptor& CompKeyDescriptor(const TkrBaseKeyDescriptor& aDescriptor) {
    if (!aDescriptor.IsOfClass(TkrCompKeyDescriptor::ClassInfo))
        throw os::EConvertError(u"Invalid class typecast");
    return static_cast<const TkrCompKeyDescriptor&>(aDescriptor);
}

const TkrRefKeyDescriptor& RefKeyDescriptor(const TkrBaseKeyDescriptor& aDescriptor) {
    if (!aDescriptor.IsOfClass(TkrRefKeyDescriptor::ClassInfo))
        throw os::EConvertError(u"Invalid class typecast");
    return static_cast<const TkrRefKeyDescriptor&>(aDescriptor);
}

// Gives exactly -1, 0 or 1: for a = -5 and b = 3 it is 0 - 1 = -1. A plain a - b could overflow
// for values far apart.
int CompareInt64(int64_t a, int64_t b) noexcept { return (b < a) - (a < b); }

}  // namespace

// --- TkrCompKeyEngine -----------------------------------------------------------------------------------

const TkrCompKeyEngine::Class TkrCompKeyEngine::ClassInfo{
    {{u"TkrCompKeyEngine", &TkrBaseKeyEngine::ClassInfo, &Registry}, &Class::Make<TkrCompKeyEngine>},
    &TkrCompKeyEngine::CheckValid,
    [] { return true; }};

const TkrNoNullCompKeyEngine::Class TkrNoNullCompKeyEngine::ClassInfo{
    {{u"TkrNoNullCompKeyEngine", &TkrCompKeyEngine::ClassInfo, &Registry},
     &Class::Make<TkrNoNullCompKeyEngine>},
    &TkrCompKeyEngine::CheckValid,
    [] { return true; }};

TkrCompKeyEngine::TkrCompKeyEngine(const TkrBaseKeyDescriptor& aDescriptor)
    : TkrCompKeyEngine(aDescriptor, true) {}

// Lays the key out once: the bitmap first, then each key field where the previous one ended. With
// an Int32 and a ShortString of 20 characters the fields start at 1 and 5 and end at 26. If the
// fields do not fit, the constructor throws, so the later methods need not check the layout again.
TkrCompKeyEngine::TkrCompKeyEngine(const TkrBaseKeyDescriptor& aDescriptor, bool aNullFlags)
    : TkrBaseKeyEngine(CompKeyDescriptor(aDescriptor)), ckeNullFlags(aNullFlags) {
    const TkrCompKeyDescriptor& descriptor = CompKeyDescriptor(aDescriptor);
    if (const TkrFieldsDescriptor* fields =
            const_cast<TkrCompKeyDescriptor&>(descriptor).FindRelated<TkrFieldsDescriptor>())
        ckeRecordNullOffset = fields->LogRecLenAlign();
    ckeKeyFieldCount = descriptor.KeyFieldCount();
    // Rounds up to whole bytes: 8 key fields need 1 byte, 9 need 2. Without null flags it is 0,
    // which also leaves the 0xFF fill in ClearKey with nothing to do.
    ckeKeyOffset = ckeNullFlags ? (ckeKeyFieldCount + 7) / 8 : 0;
    int32_t offset = ckeKeyOffset;
    ckeKeyFieldEngines.reserve(static_cast<size_t>(ckeKeyFieldCount));
    ckeKeyFields.reserve(static_cast<size_t>(ckeKeyFieldCount));
    for (int32_t i = 0; i < ckeKeyFieldCount; ++i) {
        const TkrKeyFieldDescriptor& keyField = descriptor.KeyFields(i);
        // The vector owns the engine and KeyField::Engine only borrows it, so an engine must not
        // be replaced without renewing its table entry.
        ckeKeyFieldEngines.push_back(TkrCompositeKeyFieldEngine::CreateEngine(keyField));
        const TkrCompositeKeyFieldEngine& engine = *ckeKeyFieldEngines.back();
        if (engine.NLSVersionChanged()) bkeNLSVersionChanged = true;
        if (engine.FieldType() == krtExtended) bkeContainsExtended = true;
        std::u16string name = engine.FieldName();
        if (!keyField.KeyFieldEngine().empty()) name += u"_" + keyField.KeyFieldEngine();
        // Keeps the names sorted while the list grows, because GetFieldFromName runs a binary
        // search on it. Both places must use the same comparison, or names would be missed.
        const auto at = std::lower_bound(ckeKeyFieldNames.begin(), ckeKeyFieldNames.end(), name,
                                         [](const auto& entry, const std::u16string& n) {
                                             return krCompareAsciiNames(entry.first, n) < 0;
                                         });
        // A name already in the list is not added again, so the lowest key field index keeps it.
        if (at == ckeKeyFieldNames.end() || !krSameAsciiNames(at->first, name))
            ckeKeyFieldNames.insert(at, {std::move(name), i});
        ckeKeyFields.push_back(KeyField{&engine, offset, engine.FieldOffset(), engine.FieldNumber(),
                                        static_cast<int8_t>(engine.InvertNull ? 1 : -1), engine.FilterNull,
                                        engine.FilterNonNull});
        offset += engine.KeyLength();
    }
    // Every key field must lie inside the key (a key length that disagrees with its fields is refused
    // here rather than read past).
    if (offset > KeyLength())
        throw EkrBaseKeyEngineException(DBIERR_INVALIDPARAM, u"Key fields need %d bytes, the key has %d",
                                        {offset, static_cast<int32_t>(KeyLength())});
}

TkrCompKeyEngine::~TkrCompKeyEngine() = default;

void TkrCompKeyEngine::CheckValid(const TkrBaseKeyDescriptor& aDescriptor) {
    const TkrCompKeyDescriptor& descriptor = CompKeyDescriptor(aDescriptor);
    for (int32_t i = 0; i < descriptor.KeyFieldCount(); ++i)
        TkrCompositeKeyFieldEngine::CheckValidBase(descriptor.KeyFields(i));
}

int32_t TkrCompKeyEngine::GetKeyFieldOffset(int32_t aIndex) const {
    return aIndex >= 0 && aIndex < ckeKeyFieldCount ? ckeKeyFields[static_cast<size_t>(aIndex)].KeyOffset
                                                    : -1;
}

// The bitmap fill must come second, since the first fill covers those bytes too. It marks every
// field null and also sets the spare bits: a key of two fields starts with 0xFF and has 0xFC once
// both fields hold values.
void TkrCompKeyEngine::ClearKey(uint8_t* aKey) const {
    std::memset(aKey, 0, KeyLength());
    std::memset(aKey, 0xFF, static_cast<size_t>(ckeKeyOffset));
}

// Returns 0 for a built key, 1 when a filter leaves the record out, or an error code. The record
// filter runs before the key is touched, but a null filter can stop the loop after earlier fields
// were written, so the buffer holds a usable key only when the result is 0.
uint32_t TkrCompKeyEngine::BuildKey(const uint8_t* aRecord, uint8_t* aKey, int64_t,
                                    bool aIgnoreFilter) const {
    if (aRecord == nullptr) return DBIERR_INVALIDPARAM;
    if (!aIgnoreFilter && !bkeRecordPasses(aRecord)) return 1;
    // The loop relies on this: it only clears null bits and fills in values, so a null field keeps
    // its set bit and zero bytes.
    ClearKey(aKey);
    for (int32_t i = 0; i < ckeKeyFieldCount; ++i) {
        const KeyField& field = ckeKeyFields[static_cast<size_t>(i)];
        if (!RecordFieldIsNull(aRecord, field.FieldNumber)) {
            if (field.FilterNonNull && !aIgnoreFilter) return 1;
            field.Engine->BuildKey(aRecord + field.RecordOffset, aKey + field.KeyOffset);
            if (ckeNullFlags) aKey[i >> 3] &= static_cast<uint8_t>(~(1u << (i & 7)));
        } else if (field.FilterNull && !aIgnoreFilter) {
            return 1;
        }
    }
    return 0;
}

// With three key fields, a count of 5 and a partial length give min(5, 2) = 2, which leaves the
// last field for the partial compare. A count of 2 alone gives 2, a partial length alone 0, and
// neither gives 3. A negative count stays negative, so the callers' loops do nothing.
int32_t TkrCompKeyEngine::FullFields(int32_t aFieldCount, int32_t aPartialLen) const noexcept {
    if (aFieldCount != 0)
        return std::min(aFieldCount, aPartialLen != 0 ? ckeKeyFieldCount - 1 : ckeKeyFieldCount);
    return aPartialLen != 0 ? 0 : ckeKeyFieldCount;
}

int TkrCompKeyEngine::CompareKeyFields(const uint8_t* aKey1, const uint8_t* aKey2, int32_t aCount) const {
    for (int32_t i = 0; i < aCount; ++i) {
        const KeyField& field = ckeKeyFields[static_cast<size_t>(i)];
        const bool null1 = KeyFieldIsNull(aKey1, i), null2 = KeyFieldIsNull(aKey2, i);
        if (null1 | null2) {
            if (null1 && null2) continue;
            return NullAgainst(null1, field);
        }
        // The field engine's sign is passed on as it is, so a descending field must already be
        // reversed by its engine; only nulls are placed here.
        if (const int r = field.Engine->CompareKey(aKey1 + field.KeyOffset, aKey2 + field.KeyOffset))
            return r;
    }
    return 0;
}

// Looks at no null bits, so it suits only keys without nulls; a null field would be compared by
// its zero bytes as if they were a value.
int TkrCompKeyEngine::CompareValues(const uint8_t* aKey1, const uint8_t* aKey2, int32_t aCount) const {
    const KeyField* fields = ckeKeyFields.data();
    for (int32_t i = 0; i < aCount; ++i)
        if (const int r =
                fields[i].Engine->CompareKey(aKey1 + fields[i].KeyOffset, aKey2 + fields[i].KeyOffset))
            return r;
    return 0;
}

int TkrCompKeyEngine::CompareKey(const uint8_t* aKey1, const uint8_t* aKey2) const {
    if (ckeKeyFieldCount == 1) {
        // One field: its null bit alone decides whether the value compare applies.
        const KeyField& field = ckeKeyFields.front();
        // Only bit 0 belongs to the field. The seven spare bits are set in a built key, so a value
        // gives 0xFE and a null 0xFF, and the mask keeps those bits out of the test.
        if (!ckeNullFlags || ((aKey1[0] | aKey2[0]) & 1) == 0)
            return field.Engine->CompareKey(aKey1 + field.KeyOffset, aKey2 + field.KeyOffset);
    } else if (BothWithoutNulls(aKey1, aKey2)) {
        return CompareValues(aKey1, aKey2, ckeKeyFieldCount);
    }
    return CompareKeyFields(aKey1, aKey2, ckeKeyFieldCount);
}

int TkrCompKeyEngine::CompareKey(const uint8_t* aKey1, const uint8_t* aKey2, int32_t aFieldCount,
                                 int32_t aPartialLen) const {
    if (aFieldCount == 0 && aPartialLen == 0) return CompareKey(aKey1, aKey2);
    const int32_t full = FullFields(aFieldCount, aPartialLen);
    if (const int r = BothWithoutNulls(aKey1, aKey2) ? CompareValues(aKey1, aKey2, full)
                                                     : CompareKeyFields(aKey1, aKey2, full))
        return r;
    // Stops when no partial compare is wanted or no field is left for it. It also catches a
    // negative index, such as the -1 that FullFields returns for a count of -1.
    if (aPartialLen < 1 || full < 0 || full >= ckeKeyFieldCount) return 0;
    const KeyField& field = ckeKeyFields[static_cast<size_t>(full)];
    const bool null1 = KeyFieldIsNull(aKey1, full), null2 = KeyFieldIsNull(aKey2, full);
    if (null1 | null2) return null1 == null2 ? 0 : NullAgainst(null1, field);
    return field.Engine->PartialCompareKey(aKey1 + field.KeyOffset, aKey2 + field.KeyOffset, aPartialLen);
}

// Mirrors the partial CompareKey, with null bits found by the record's field number instead of the
// key position. No filter is consulted, so records that BuildKey leaves out still have an order.
// The unnamed reference numbers break no ties: records alike in the compared fields give 0.
int TkrCompKeyEngine::CompareRecord(const uint8_t* aRecord1, int64_t, const uint8_t* aRecord2, int64_t,
                                    int32_t aFieldCount, int32_t aPartialLen) const {
    if (aRecord1 == nullptr || aRecord2 == nullptr) throw EkrBaseKeyEngineException(DBIERR_INVALIDPARAM);
    const int32_t full = FullFields(aFieldCount, aPartialLen);
    for (int32_t i = 0; i < full; ++i) {
        const KeyField& field = ckeKeyFields[static_cast<size_t>(i)];
        const bool null1 = RecordFieldIsNull(aRecord1, field.FieldNumber);
        const bool null2 = RecordFieldIsNull(aRecord2, field.FieldNumber);
        if (null1 | null2) {
            if (null1 && null2) continue;
            return NullAgainst(null1, field);
        }
        if (const int r = field.Engine->CompareFieldDirect(aRecord1 + field.RecordOffset,
                                                           aRecord2 + field.RecordOffset))
            return r;
    }
    if (aPartialLen < 1 || full < 0 || full >= ckeKeyFieldCount) return 0;
    const KeyField& field = ckeKeyFields[static_cast<size_t>(full)];
    const bool null1 = RecordFieldIsNull(aRecord1, field.FieldNumber);
    const bool null2 = RecordFieldIsNull(aRecord2, field.FieldNumber);
    if (null1 | null2) return null1 == null2 ? 0 : NullAgainst(null1, field);
    return field.Engine->PartialCompareFieldDirect(aRecord1 + field.RecordOffset,
                                                   aRecord2 + field.RecordOffset, aPartialLen);
}

os::Variant TkrCompKeyEngine::KeyAsVariant(const uint8_t* aKey, int32_t aField) const {
    auto valueOf = [&](int32_t i) {
        if (KeyFieldIsNull(aKey, i)) return os::Variant::Null();
        const KeyField& field = ckeKeyFields[static_cast<size_t>(i)];
        return field.Engine->KeyAsVariant(aKey + field.KeyOffset);
    };
    if (aField == -1) {
        if (ckeKeyFieldCount < 2) return ckeKeyFieldCount == 1 ? valueOf(0) : os::Variant();
        std::vector<os::Variant> values;
        values.reserve(static_cast<size_t>(ckeKeyFieldCount));
        for (int32_t i = 0; i < ckeKeyFieldCount; ++i) values.push_back(valueOf(i));
        return os::Variant::ArrayOf(std::move(values));
    }
    if (aField < 0 || aField >= ckeKeyFieldCount) throw EkrBaseKeyEngineException(DBIERR_INVALIDDESCNUM);
    return valueOf(aField);
}

// Tests single bits, because a bitmap byte can be non-zero from its spare bits alone, as 0xFC is
// for two fields that both have values.
bool TkrCompKeyEngine::KeyContainsNulls(const uint8_t* aKey) const {
    for (int32_t i = 0; i < ckeKeyFieldCount; ++i)
        if (KeyFieldIsNull(aKey, i)) return true;
    return false;
}

// Only a key of one integer or float field can be ordered as a single number; otherwise the empty
// form with Width 0 is returned.
TkrIntegerKeyForm TkrCompKeyEngine::IntegerKeyForm() const noexcept {
    if (ckeKeyFieldCount != 1) return {};
    const KeyField& field = ckeKeyFields.front();
    const TkrCompositeKeyFieldEngine& engine = *field.Engine;
    // A float's form is signed by its own rules (IntegerSigned is false for it).
    const uint8_t floatWidth = engine.FloatWidth();
    const uint8_t width = floatWidth != 0 ? floatWidth : engine.IntegerWidth();
    if (width == 0) return {};
    // The first value is 0 when the key has a null bitmap and -1 when it has none. The field's
    // offset is then 1 or 0.
    return {ckeNullFlags ? 0 : -1, field.KeyOffset, width,          engine.IntegerSigned(),
            engine.Ascend(),       field.NullOrder, floatWidth != 0};
}

// A name, when given, replaces the index altogether, so an unknown name fails even beside a valid
// index. On false no output is set. A null aData still yields type, size and code page, with the
// value reported as null.
bool TkrCompKeyEngine::GetFieldForFilter(int32_t aField, std::u16string_view aName, const uint8_t* aData,
                                         TkrFieldType& aType, int32_t& aSize, bool& aIsNull,
                                         const uint8_t*& aValue, uint16_t& aCodePage) const {
    if (!aName.empty()) aField = GetFieldFromName(aName);
    if (aField < 0 || aField >= ckeKeyFieldCount) return false;
    const KeyField& field = ckeKeyFields[static_cast<size_t>(aField)];
    aType = field.Engine->FieldType();
    aSize = field.Engine->KeyUnits();
    aCodePage = field.Engine->CompareCodepage();
    aIsNull = aData == nullptr || KeyFieldIsNull(aData, aField);
    aValue = aIsNull ? nullptr : aData + field.KeyOffset;
    if (!aIsNull && aType == krtShortString) {
        // The first byte holds the text length. It is capped by the room in the key, so in a field
        // of 21 bytes a stored 200 gives 20 and a reader stays inside the field. The pointer then
        // moves past the length byte.
        aSize = std::min<int32_t>(aValue[0], field.Engine->KeyLength() - 1);
        ++aValue;
    }
    return true;
}

int32_t TkrCompKeyEngine::GetFieldFromName(std::u16string_view aName) const {
    const auto at = std::lower_bound(
        ckeKeyFieldNames.begin(), ckeKeyFieldNames.end(), aName,
        [](const auto& entry, std::u16string_view n) { return krCompareAsciiNames(entry.first, n) < 0; });
    return at != ckeKeyFieldNames.end() && krSameAsciiNames(at->first, aName) ? at->second : -1;
}

IkrFieldDescriptor* TkrCompKeyEngine::GetFieldDescriptor(int32_t aIndex) const {
    if (aIndex < 0 || aIndex >= ckeKeyFieldCount) throw EkrBaseKeyEngineException(DBIERR_INVALIDDESCNUM);
    return ckeKeyFieldEngines[static_cast<size_t>(aIndex)].get();
}

// --- TkrNoNullCompKeyEngine -----------------------------------------------------------------------------

TkrNoNullCompKeyEngine::TkrNoNullCompKeyEngine(const TkrBaseKeyDescriptor& aDescriptor)
    : TkrCompKeyEngine(aDescriptor, false) {}

// --- TkrRefKeyEngine ------------------------------------------------------------------------------------

const TkrRefKeyEngine::Class TkrRefKeyEngine::ClassInfo{
    {{u"TkrRefKeyEngine", &TkrBaseKeyEngine::ClassInfo, &Registry}, &Class::Make<TkrRefKeyEngine>},
    &TkrRefKeyEngine::CheckValid,
    [] { return true; }};

TkrRefKeyEngine::TkrRefKeyEngine(const TkrBaseKeyDescriptor& aDescriptor)
    : TkrBaseKeyEngine(RefKeyDescriptor(aDescriptor), sizeof(int64_t)) {}

void TkrRefKeyEngine::CheckValid(const TkrBaseKeyDescriptor& aDescriptor) {
    (void)RefKeyDescriptor(aDescriptor).KeyLen();
}

void TkrRefKeyEngine::ClearKey(uint8_t* aKey) const { std::memset(aKey, 0, sizeof(int64_t)); }

// A record is needed only when a filter is set and not ignored; otherwise aRecord may be null. The
// early returns leave aKey unchanged.
uint32_t TkrRefKeyEngine::BuildKey(const uint8_t* aRecord, uint8_t* aKey, int64_t aRefNr,
                                   bool aIgnoreFilter) const {
    if (!aIgnoreFilter && Filter() != nullptr) {
        if (aRecord == nullptr) return DBIERR_INVALIDPARAM;
        if (!bkeRecordPasses(aRecord)) return 1;
    }
    std::memcpy(aKey, &aRefNr, sizeof aRefNr);
    return 0;
}

int TkrRefKeyEngine::CompareKey(const uint8_t* aKey1, const uint8_t* aKey2, int32_t, int32_t) const {
    return CompareInt64(krLoadLE<int64_t>(aKey1), krLoadLE<int64_t>(aKey2));
}

// The numbers are loaded before they are compared, since their little-endian bytes taken in order
// would put 256 before 1.
int TkrRefKeyEngine::CompareKey(const uint8_t* aKey1, const uint8_t* aKey2) const {
    return CompareInt64(krLoadLE<int64_t>(aKey1), krLoadLE<int64_t>(aKey2));
}

int TkrRefKeyEngine::CompareRecord(const uint8_t*, int64_t aRefNr1, const uint8_t*, int64_t aRefNr2, int32_t,
                                   int32_t) const {
    return CompareInt64(aRefNr1, aRefNr2);
}

os::Variant TkrRefKeyEngine::KeyAsVariant(const uint8_t* aKey, int32_t aField) const {
    if (aField != -1 && aField != 0) throw EkrBaseKeyEngineException(DBIERR_INVALIDDESCNUM);
    return os::Variant::FromInt64(krLoadLE<int64_t>(aKey));
}

TkrIntegerKeyForm TkrRefKeyEngine::IntegerKeyForm() const noexcept { return {-1, 0, 8, true, true, -1}; }

bool TkrRefKeyEngine::GetFieldForFilter(int32_t aField, std::u16string_view aName, const uint8_t* aData,
                                        TkrFieldType& aType, int32_t& aSize, bool& aIsNull,
                                        const uint8_t*& aValue, uint16_t& aCodePage) const {
    // With a name the index does not count, so index 5 with "RefNr" succeeds; without a name only
    // index 0 does.
    if (!aName.empty() ? GetFieldFromName(aName) != 0 : aField != 0) return false;
    aType = krtInt64;
    aSize = 0;
    aCodePage = 0;
    aIsNull = aData == nullptr;
    aValue = aData;
    return true;
}

int32_t TkrRefKeyEngine::GetFieldFromName(std::u16string_view aName) const {
    return krSameAsciiNames(aName, u"RefNr") ? 0 : -1;
}

// The engine is its own field descriptor, so the pointer is good only as long as the engine. The
// index is not checked.
IkrFieldDescriptor* TkrRefKeyEngine::GetFieldDescriptor(int32_t) const {
    return const_cast<TkrRefKeyEngine*>(this);
}

}  // namespace kr
