#include "engine/storage/record_compression.h"

#include <algorithm>
#include <cstring>

#include "engine/dictionary/field_descriptors.h"
#include "engine/dictionary/storage_engine_descriptors.h"
#include "engine/foundation/errors.h"
#include "platform/format.h"

namespace kr {

namespace {

bool NullBit(const uint8_t* aBitmap, uint32_t aField) noexcept {
    return (aBitmap[aField >> 3] & (1u << (aField & 7))) != 0;
}

// Bytes of a string value that starts at aValue within aRoom bytes, up to and including its terminator
// (of aUnit bytes); 0 when there is none.
uint32_t TerminatedLength(const uint8_t* aValue, uint32_t aRoom, uint32_t aUnit) noexcept {
    if (aUnit == 1) {
        const void* zero = std::memchr(aValue, 0, aRoom);
        return zero != nullptr ? static_cast<uint32_t>(static_cast<const uint8_t*>(zero) - aValue) + 1 : 0;
    }
    for (uint32_t i = 0; i + 1 < aRoom; i += 2)
        if (aValue[i] == 0 && aValue[i + 1] == 0) return i + 2;
    return 0;
}

// The stored size of a string field of aLength bytes: to its terminator, or the whole field without one.
uint32_t StringSize(const uint8_t* aValue, uint32_t aLength, uint32_t aUnit) noexcept {
    const uint32_t size = TerminatedLength(aValue, aLength, aUnit);
    return size != 0 ? size : aLength;
}

}  // namespace

// ---- base ----

namespace {
TkrSubEngineRegistry gCompressionEngines;
}

const TkrBaseRecordCompressionEngine::Class TkrBaseRecordCompressionEngine::ClassInfo{
    {u"TkrBaseRecordCompressionEngine", &TkrBaseSubEngine::ClassInfo,
     &TkrBaseRecordCompressionEngine::GetList, nullptr, nullptr},
    nullptr};
const TkrBaseRecordCompressionEngine::Class TkrNullRecordCompressionEngine::ClassInfo{
    {u"TkrNullRecordCompressionEngine", &TkrBaseRecordCompressionEngine::ClassInfo,
     &TkrBaseRecordCompressionEngine::GetList, nullptr, nullptr},
    &Class::Make<TkrNullRecordCompressionEngine>};
const TkrBaseRecordCompressionEngine::Class TkrSmartRecordCompressionEngine::ClassInfo{
    {u"TkrSmartRecordCompressionEngine", &TkrBaseRecordCompressionEngine::ClassInfo,
     &TkrBaseRecordCompressionEngine::GetList, nullptr, nullptr},
    &Class::Make<TkrSmartRecordCompressionEngine>};

TkrSubEngineRegistry* TkrBaseRecordCompressionEngine::GetList() { return &gCompressionEngines; }

std::unique_ptr<TkrBaseRecordCompressionEngine> TkrBaseRecordCompressionEngine::CreateEngine(
    const TkrBaseRecordCompressionDescriptor* aDescriptor, int32_t aTableVersion) {
    if (aDescriptor == nullptr)
        return std::make_unique<TkrNullRecordCompressionEngine>(nullptr, aTableVersion);
    const std::u16string& name = aDescriptor->RecordCompressionEngine();
    const auto* cls = static_cast<const Class*>(ClassInfo.FindEngineClass(name));
    if (cls == nullptr || cls->Create == nullptr)
        krRaiseUnknownEngine<EkrBaseRecordCompressionEngineException>(u"RecordCompression", name);
    return cls->Create(aDescriptor, aTableVersion);
}

void TkrBaseRecordCompressionEngine::CheckValidBaseFromDescriptor(
    const TkrBaseRecordCompressionDescriptor* aDescriptor) {
    if (aDescriptor == nullptr) return;
    const std::u16string& name = aDescriptor->RecordCompressionEngine();
    const TkrSubEngineClass* cls = ClassInfo.FindEngineClass(name);
    if (cls == nullptr)
        krRaiseUnknownEngine<EkrBaseRecordCompressionEngineException>(u"RecordCompression", name);
    if (cls->CheckValidDescriptor != nullptr)
        cls->CheckValidDescriptor(*const_cast<TkrBaseRecordCompressionDescriptor*>(aDescriptor));
}

TkrBaseRecordCompressionEngine::TkrBaseRecordCompressionEngine(
    const TkrBaseRecordCompressionDescriptor* aDescriptor, int32_t aTableVersion)
    : brceDescriptor(aDescriptor) {
    bseID = aDescriptor != nullptr ? aDescriptor->ID() : 0;
    bseTableVersion = aTableVersion;
}

void TkrNullRecordCompressionEngine::DecompressRecord(const uint8_t*, uint16_t, uint8_t*) {
    throw EkrNullRecordCompressionEngineException(
        DBIERR_NOTSUPPORTED, u"DecompressRecord is not supported by TkrNullRecordCompressionEngine");
}

// ---- smart ----

TkrSmartRecordCompressionEngine::TkrSmartRecordCompressionEngine(
    const TkrBaseRecordCompressionDescriptor* aDescriptor, int32_t aTableVersion)
    : TkrBaseRecordCompressionEngine(aDescriptor, aTableVersion) {
    auto* descriptor = const_cast<TkrBaseRecordCompressionDescriptor*>(aDescriptor);
    const TkrFieldsDescriptor* fields =
        descriptor != nullptr ? descriptor->FindRelated<TkrFieldsDescriptor>() : nullptr;
    if (fields == nullptr)
        throw EkrBaseRecordCompressionEngineException(
            DBIERR_INVALIDDESC, u"The record compression belongs to no table with fields");
    Prepare(*fields);
}

TkrSmartRecordCompressionEngine::TkrSmartRecordCompressionEngine(const TkrFieldsDescriptor& aFields,
                                                                 int32_t aTableVersion)
    : TkrBaseRecordCompressionEngine(nullptr, aTableVersion) {
    Prepare(aFields);
}

void TkrSmartRecordCompressionEngine::Prepare(const TkrFieldsDescriptor& aFields) {
    srceFieldsDescriptor = &aFields;
    const int32_t n = aFields.FieldCount();
    srceFields.reserve(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) {
        const TkrFieldDescriptor& f = aFields.FieldDescriptor(i);
        Kind kind = Kind::Fixed;
        switch (f.Type()) {
            case krtShortString:
                kind = Kind::ShortString;
                break;
            case krtNullString:
                kind = Kind::NullString;
                break;
            case krtWideString:
                kind = Kind::WideString;
                break;
            default:
                break;
        }
        srceFields.push_back({static_cast<uint32_t>(f.Offset()), static_cast<uint32_t>(f.Length()), kind});
    }
    srceBitmapOffset = static_cast<uint32_t>(aFields.LogRecLenAlign());
    srceBitmapBytes = static_cast<uint32_t>((n + 7) / 8);
    srceRecordLength = static_cast<uint32_t>(aFields.RecordLength());
}

uint16_t TkrSmartRecordCompressionEngine::CompressRecord(const uint8_t* aSource, uint8_t* aTarget) {
    const uint8_t* bitmap = aSource + srceBitmapOffset;
    std::memcpy(aTarget, bitmap, srceBitmapBytes);
    uint32_t out = srceBitmapBytes;
    for (uint32_t i = 0; i < srceFields.size(); ++i) {
        if (NullBit(bitmap, i)) continue;
        const Field& f = srceFields[i];
        const uint8_t* value = aSource + f.Offset;
        uint32_t size = f.Length;
        switch (f.StoredAs) {
            case Kind::ShortString:
                size = std::min(f.Length, value[0] + 1u);
                break;
            case Kind::NullString:
                size = StringSize(value, f.Length, 1);
                break;
            case Kind::WideString:
                size = StringSize(value, f.Length, 2);
                break;
            case Kind::Fixed:
                break;
        }
        std::memcpy(aTarget + out, value, size);
        out += size;
    }
    return static_cast<uint16_t>(out);
}

void TkrSmartRecordCompressionEngine::DecompressRecord(const uint8_t* aSource, uint16_t aSize,
                                                       uint8_t* aTarget) {
    if (aSize < srceBitmapBytes)
        throw EkrBaseRecordCompressionEngineException(
            DBIERR_FILECORRUPT, u"Compressed record of %d bytes is shorter than its null bitmap",
            {static_cast<unsigned>(aSize)});
    std::memset(aTarget, 0, srceRecordLength);
    uint8_t* bitmap = aTarget + srceBitmapOffset;
    std::memcpy(bitmap, aSource, srceBitmapBytes);
    uint32_t in = srceBitmapBytes;
    for (uint32_t i = 0; i < srceFields.size(); ++i) {
        if (NullBit(bitmap, i)) continue;
        const Field& f = srceFields[i];
        const uint8_t* value = aSource + in;
        const uint32_t left = aSize - in;
        const uint32_t room = std::min(f.Length, left);
        uint32_t size = f.Length;
        switch (f.StoredAs) {
            case Kind::ShortString:
                size = left > 0 ? std::min(f.Length, value[0] + 1u) : 1;
                break;
            case Kind::NullString:
            case Kind::WideString:
                size = TerminatedLength(value, room, f.StoredAs == Kind::NullString ? 1 : 2);
                if (size == 0) size = f.Length;  // unterminated: the whole field, when the source has it
                break;
            case Kind::Fixed:
                break;
        }
        if (size > left)
            throw EkrBaseRecordCompressionEngineException(
                DBIERR_FILECORRUPT, u"Compressed record of %d bytes ends inside field %d",
                {static_cast<unsigned>(aSize), i});
        std::memcpy(aTarget + f.Offset, value, size);
        in += size;
    }
}

}  // namespace kr
