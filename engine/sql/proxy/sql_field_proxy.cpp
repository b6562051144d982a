#include "engine/sql/proxy/sql_field_proxy.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "engine/dictionary/field_descriptors.h"
#include "engine/dictionary/locale_descriptor.h"
#include "engine/dictionary/native_bytes.h"
#include "engine/dictionary/table_descriptors.h"
#include "engine/dictionary/value_conversion.h"
#include "engine/foundation/memory_stream.h"
#include "engine/server/sql_engine_classes.h"
#include "engine/sql/proxy/sql_field_proxy_read.h"
#include "engine/sql/proxy/sql_table_proxy.h"
#include "engine/sql/tree/sql_context.h"
#include "engine/sql/tree/sql_field_ref.h"
#include "engine/sql/tree/sql_node.h"
#include "platform/codepage.h"

namespace kr {

namespace {

// The decimals handed to the conversion of a read of a field of aType: aDecPl, but 0 for a text whose
// padding aPad or the context's PadValues forbids.
int32_t DecimalsOfRead(TkrFieldType aType, int32_t aDecPl, const TkrSqlContext* aContext,
                       bool aPad) noexcept {
    if (aContext != nullptr) aPad = aPad && aContext->PadValues;
    return !aPad && (aType == krtShortString || aType == krtNullString || aType == krtWideString) ? 0
                                                                                                  : aDecPl;
}

}  // namespace

TkrSqlFieldProxy::TkrSqlFieldProxy(TkrSqlTableProxy* aOwnerTable, int32_t aIndex)
    : FIndex(aIndex), FOwnerTable(aOwnerTable) {
    FFieldsDescriptor = &aOwnerTable->FieldsDescriptor();
    FDescriptor = &FFieldsDescriptor->FieldDescriptor(aIndex);
    FRealType = FDescriptor->Type();
    FType = FRealType == krtAutoInc || FRealType == krtRecRev ? krtWord32 : FRealType;
    FIsBlob = krIsBlobFieldType(FType);
    FFormatSettings = &aOwnerTable->FormatSettings();
    fFieldBufferOffset = FDescriptor->Offset();
    fFieldBufferLength = FDescriptor->Length();
    // A field naming no locale of its own stores in the one it inherits from its table.
    sfpCodepage = FDescriptor->UsedStorageCodePage();
    sfpUnits = FDescriptor->Units();
    sfpDecPl = FDescriptor->DecPl();
    fName = Name();
    KeepNullFlag();
    KeepDirectRead();
}

void TkrSqlFieldProxy::KeepDirectRead() noexcept {
    struct Kind {
        TkrFieldType Type;
        NumberRead Read;
        int32_t Size;
    };
    static constexpr Kind kKinds[] = {
        {krtBoolean, NumberRead::Boolean, 1}, {krtByte, NumberRead::Byte, 1},
        {krtInt8, NumberRead::Int8, 1},       {krtWord16, NumberRead::Word16, 2},
        {krtInt16, NumberRead::Int16, 2},     {krtInt32, NumberRead::Int32, 4},
        {krtWord32, NumberRead::Word32, 4},   {krtInt64, NumberRead::Int64, 8},
        {krtDouble, NumberRead::Double, 8},   {krtCurrency, NumberRead::Currency, 8},
        {krtBCD, NumberRead::Currency, 8},
    };
    fNumberRead = NumberRead::None;
    // A field shorter than its type's bytes is left to the conversion, which refuses it.
    for (const Kind& kind : kKinds)
        if (kind.Type == FType && fFieldBufferLength >= kind.Size) fNumberRead = kind.Read;
    fDirectText = (FType == krtShortString && fFieldBufferLength >= 1) || FType == krtNullString;
    fDecoderKnown = false;
}

bool TkrSqlFieldProxy::ReadTextInto(os::Variant& aValue, const uint8_t* aStored, int32_t aDecimals) {
    const uint32_t codePage = os::ResolveCodePage(sfpCodepage);
    if (!fDecoderKnown || codePage != fDecoderCodePage) {
        fTextDecoder = os::FindSingleByteDecoder(codePage);
        fDecoderCodePage = codePage;
        fDecoderKnown = true;
    }
    if (fTextDecoder == nullptr) return false;
    const auto length = static_cast<size_t>(fFieldBufferLength);
    const char* bytes = reinterpret_cast<const char*>(aStored);
    size_t n = 0;
    if (FType == krtShortString) {
        n = std::min<size_t>(aStored[0], length - 1);
        ++bytes;
    } else {
        const void* end = std::memchr(bytes, 0, length);
        n = end != nullptr ? static_cast<size_t>(static_cast<const char*>(end) - bytes) : length;
    }
    // The text keeps the buffer aValue had: no allocation while it is large enough.
    std::u16string& text = aValue.ResetToText();
    const size_t padded = aDecimals > 0 ? static_cast<size_t>(aDecimals) : 0;
    text.reserve(std::max(n, padded));
    text.resize(n);
    os::DecodeSingleByte(*fTextDecoder, std::string_view(bytes, n), text.data());
    if (n < padded) text.resize(padded, u' ');
    return true;
}

void TkrSqlFieldProxy::KeepNullFlag() noexcept {
    // The null flags follow the record's aligned logical length, one bit a field.
    fNullByte = FFieldsDescriptor->LogRecLenAlign() + (FIndex >> 3);
    fNullMask = static_cast<uint8_t>(1u << (FIndex & 7));
}

TkrSqlFieldProxy::~TkrSqlFieldProxy() = default;

void TkrSqlFieldProxy::Rebind() { Rebind(FOwnerTable->FieldsDescriptor()); }

void TkrSqlFieldProxy::Rebind(TkrFieldsDescriptor& aLayout) {
    FFieldsDescriptor = &aLayout;
    FDescriptor = &aLayout.FieldDescriptor(FIndex);
    sfpCodepage = FDescriptor->UsedStorageCodePage();
    KeepNullFlag();
    KeepDirectRead();
}

std::u16string TkrSqlFieldProxy::Name() const { return FDescriptor->Name(); }
std::u16string TkrSqlFieldProxy::Description() const { return FDescriptor->Desc(); }
std::u16string TkrSqlFieldProxy::QualName() const { return FOwnerTable->Name() + u"." + Name(); }

uint8_t* TkrSqlFieldProxy::RecordBuffer() const { return FOwnerTable->RecordBuffer(); }
uint8_t* TkrSqlFieldProxy::GetFieldBuffer() const { return FOwnerTable->RecordBuffer() + fFieldBufferOffset; }

const uint8_t* TkrSqlFieldProxy::StoredBytes() const noexcept {
    const uint8_t* record = FOwnerTable->RecordBuffer();
    return IsNullIn(record) ? nullptr : record + fFieldBufferOffset;
}

void TkrSqlFieldProxy::SetStoredBytes(const uint8_t* aBytes) {
    // The null flag and the bytes where the layout keeps them, as SetRecordField writes them.
    uint8_t* record = FOwnerTable->RecordBuffer();
    if (aBytes != nullptr)
        record[fNullByte] &= static_cast<uint8_t>(~fNullMask);
    else
        record[fNullByte] |= fNullMask;
    krStoreFieldBytes(record + fFieldBufferOffset, aBytes, fFieldBufferLength);
}

bool TkrSqlFieldProxy::IsNull() const { return IsNullIn(FOwnerTable->RecordBuffer()); }

void TkrSqlFieldProxy::SetFieldToNull() { SetStoredBytes(nullptr); }

int32_t TkrSqlFieldProxy::GetHashBufferSize() const {
    switch (FType) {
        case krtGuid:
            return 320;
        case krtBlobMemo:
        case krtShortString:
        case krtNullString:
        case krtWideString:
        case krtBlobWideMemo:
            return 8 * GetPhysicalSize();
        default:
            return 4 * GetPhysicalSize();
    }
}

void TkrSqlFieldProxy::SetDefault() { FOwnerTable->OpenCursor().sacSetDefault(RecordBuffer(), FIndex); }

int64_t TkrSqlFieldProxy::GetBLOBNo() const {
    if (IsNull()) return 0;
    int64_t number = 0;
    std::memcpy(&number, GetFieldBuffer(), sizeof(number));
    return number;
}

void TkrSqlFieldProxy::SetBLOBNo(int64_t aValue) {
    if (aValue == 0)
        SetFieldToNull();
    else
        FFieldsDescriptor->SetRecordField(FIndex, RecordBuffer(), &aValue);
}

bool TkrSqlFieldProxy::IsHidden() const { return FDescriptor != nullptr && FDescriptor->NoClientAccess(); }

TkrLocaleDescriptor* TkrSqlFieldProxy::GetLocaleDesc() const { return FDescriptor->UsedLocaleDescriptor(); }

uint32_t TkrSqlFieldProxy::GetLocale() const {
    const TkrLocaleDescriptor* locale = GetLocaleDesc();
    return locale != nullptr ? locale->Locale() : 0;
}

uint16_t TkrSqlFieldProxy::GetCodepage() const { return sfpCodepage; }

uint32_t TkrSqlFieldProxy::GetLocaleFlags() const {
    const TkrLocaleDescriptor* locale = FDescriptor->LocaleDescriptor();
    return locale != nullptr ? locale->Flags() : 0;
}

bool TkrSqlFieldProxy::IsBlobRef() const {
    if (IsNull()) return false;
    std::u16string sourceTable;
    int64_t sourceBlob = 0;
    return FOwnerTable->OpenCursor().sbcBlobIsLink(FIndex, GetBLOBNo(), sourceTable, sourceBlob);
}

int32_t TkrSqlFieldProxy::ReadDecimals(TkrSqlContext* aContext, bool aPad) const {
    return DecimalsOfRead(FType, sfpDecPl, aContext, aPad);
}

// Every row's read passes here: the record, the field's bytes and the decimals are taken in place, not
// through the member helpers (out of line for the other units).
os::Variant TkrSqlFieldProxy::GetValue(TkrSqlContext* aContext, bool aCast, TkrFieldType aAsType, bool aPad) {
    const uint8_t* record = FOwnerTable->RecordBuffer();
    if (IsNullIn(record)) return os::Variant::Null();
    if (FIsBlob) return ReadBlobAsVariant();
    const int32_t decimals = DecimalsOfRead(FType, sfpDecPl, aContext, aPad);
    if (!aCast && (fNumberRead != NumberRead::None || fDirectText)) {
        os::Variant value;
        if (fNumberRead != NumberRead::None) {
            ReadNumberInto(value, record + fFieldBufferOffset);
            return value;
        }
        if (ReadTextInto(value, record + fFieldBufferOffset, decimals)) return value;
    }
    return VariantFromNative(aCast ? aAsType : FType, sfpCodepage, sfpUnits, decimals,
                             record + fFieldBufferOffset, fFieldBufferLength);
}

void TkrSqlFieldProxy::GetValueInto(os::Variant& aValue, TkrSqlContext* aContext) {
    const uint8_t* stored = StoredBytes();
    // A number, the commonest read, takes its value in place first.
    if (stored != nullptr && fNumberRead != NumberRead::None) return ReadNumberInto(aValue, stored);
    if (stored == nullptr) {
        aValue.SetNull();
        return;
    }
    if (FIsBlob) {
        aValue = ReadBlobAsVariant();
        return;
    }
    const int32_t decimals = DecimalsOfRead(FType, sfpDecPl, aContext, true);
    if (fDirectText && ReadTextInto(aValue, stored, decimals)) return;
    VariantFromNativeInto(aValue, FType, sfpCodepage, sfpUnits, decimals, stored, fFieldBufferLength);
}

bool TkrSqlFieldProxy::StoreNumberInPlace(const os::Variant& aValue, uint8_t* aStored) const noexcept {
    const os::TVarType kind = aValue.Type();
    const bool integer = kind == os::varInteger || kind == os::varInt64;
    switch (fNumberRead) {
        case NumberRead::Int32:
            if (kind != os::varInteger) return false;
            krStoreLE(aStored, static_cast<int32_t>(aValue.SignedBits()));
            return true;
        case NumberRead::Int64:
            if (!integer) return false;
            krStoreLE(aStored, aValue.SignedBits());
            return true;
        case NumberRead::Double:
            if (kind == os::varDouble)
                krStoreLE(aStored, aValue.DoubleBits());
            else if (integer)
                krStoreLE(aStored, static_cast<double>(aValue.SignedBits()));
            else
                return false;
            return true;
        default:
            return false;
    }
}

bool TkrSqlFieldProxy::SetValue(const os::Variant& aValue, bool aTruncate, bool aTrimBlanks) {
    uint8_t* record = FOwnerTable->RecordBuffer();
    if (FOwnerTable->IsReadOnly() && !FOwnerTable->InSetRange() && record == FOwnerTable->RecordBufferOrg())
        throw EkrInternalSQLException(u"The value of column " + FOwnerTable->Name() + u"." + Name() +
                                      u" cannot be modified in this context");
    if (record != nullptr && fNumberRead != NumberRead::None &&
        StoreNumberInPlace(aValue, record + fFieldBufferOffset)) {
        record[fNullByte] &= static_cast<uint8_t>(~fNullMask);
        return true;
    }
    const int32_t decimals = aTrimBlanks || !krSqlIsCharacterType(FType) ? sfpDecPl : 0;
    if (aValue.IsEmptyOrNull()) {
        if (FIsBlob) DeleteBlob();
        SetFieldToNull();
        return false;
    }
    if (FIsBlob) {
        WriteBlobFromVariant(aValue);
        return true;
    }
    FFieldsDescriptor->SetRecordFieldNull(FIndex, RecordBuffer(), false);
    try {
        VariantToNative(*FFormatSettings, FType, sfpCodepage, sfpUnits, decimals, aValue, GetFieldBuffer(),
                        fFieldBufferLength, aTruncate);
    } catch (const os::Exception& e) {
        throw EkrInternalSQLException(e.Message() + u" [Field: " + Name() + u"]");
    }
    return true;
}

void TkrSqlFieldProxy::CheckBlob(uint32_t aCode) {
    if (aCode != 0) throw EkrSqlFieldProxyException(aCode);
}

os::Variant TkrSqlFieldProxy::ReadBlobAsVariant() {
    const int64_t number = GetBLOBNo();
    if (number == 0) return os::Variant::Null();
    uint32_t length = 0;
    if (FOwnerTable->OpenCursor().sbcBlobGetLength(FIndex, number, length, FOwnerTable->IsOld()) != 0)
        return os::Variant();
    if (length == 0) return os::Variant::Null();
    TkrMemoryStream content(static_cast<int32_t>(length));
    const uint32_t code =
        FOwnerTable->OpenCursor().sbcBlobRead(FIndex, number, 0, length, content, FOwnerTable->IsOld());
    const auto* bytes = static_cast<const uint8_t*>(content.Memory());
    const size_t size = code == 0 ? static_cast<size_t>(content.Size()) : 0;
    if (FRealType == krtBlobWideMemo) {
        CheckBlob(code);
        std::u16string text(size / 2, u'\0');
        if (!text.empty()) std::memcpy(text.data(), bytes, text.size() * 2);
        return os::Variant::FromOleStr(std::move(text));
    }
    if (FRealType == krtBlobMemo) {
        if (code != 0) return os::Variant::FromOleStr(u"");
        return os::Variant::FromOleStr(
            os::CodePageToUtf16(std::string_view(reinterpret_cast<const char*>(bytes), size),
                                FDescriptor->UsedStorageCodePage()));
    }
    CheckBlob(code);
    return os::Variant::FromBytes(std::vector<uint8_t>(bytes, bytes + size));
}

void TkrSqlFieldProxy::WriteBlobFromVariant(const os::Variant& aValue) {
    std::string data;
    if (aValue.IsByteArray()) {
        const std::vector<uint8_t> bytes = aValue.AsBytes();
        data.assign(bytes.begin(), bytes.end());
    } else {
        const std::u16string text = aValue.AsString();
        if (FRealType == krtBlobMemo || (!aValue.IsString() && FRealType != krtBlobWideMemo))
            data = os::Utf16ToCodePage(text, sfpCodepage);
        else
            data.assign(reinterpret_cast<const char*>(text.data()), text.size() * 2);
    }
    int64_t number = GetBLOBNo();
    const auto size = static_cast<uint32_t>(data.size());
    if (number != 0) {
        if (data.empty()) {
            CheckBlob(FOwnerTable->OpenCursor().sbcBlobDelete(FIndex, number));
            SetFieldToNull();
            return;
        }
        uint32_t length = 0;
        CheckBlob(FOwnerTable->OpenCursor().sbcBlobGetLength(FIndex, number, length, false));
        // A refused truncation or write is reported: the field would otherwise keep stale contents.
        if (size < length) CheckBlob(FOwnerTable->OpenCursor().sbcBlobTruncate(FIndex, number, size));
        CheckBlob(FOwnerTable->OpenCursor().sbcBlobWrite(FIndex, number, 0, size, data.data()));
        return;
    }
    if (data.empty()) {
        SetFieldToNull();
        return;
    }
    CheckBlob(FOwnerTable->OpenCursor().BlobCreateWithData(FIndex, size, data.data(), number));
    SetBLOBNo(number);
}

void TkrSqlFieldProxy::DeleteBlob() {
    const int64_t number = GetBLOBNo();
    if (number == 0) return;
    CheckBlob(FOwnerTable->OpenCursor().sbcBlobDelete(FIndex, number));
}

namespace {

const TkrSqlFieldAccess kFieldProxyAccess = {
    [](TkrSqlFieldProxy& aField) { return aField.GetType(); },
    [](TkrSqlFieldProxy& aField) { return aField.GetSize(); },
    [](TkrSqlFieldProxy& aField) { return aField.GetDecimals(); },
    [](TkrSqlFieldProxy& aField, TkrSqlContext* aContext) { return aField.GetValue(aContext); },
    [](TkrSqlFieldProxy& aField) -> const TkrLocaleDescriptor* { return aField.GetLocaleDesc(); },
};

}  // namespace

void krInstallSqlFieldAccess() { krSetSqlFieldAccess(&kFieldProxyAccess); }

}  // namespace kr
