#include "engine/sql/proxy/sql_field_proxy.h"

#include <cstring>

#include "engine/dictionary/field_descriptors.h"
#include "engine/dictionary/locale_descriptor.h"
#include "engine/dictionary/table_descriptors.h"
#include "engine/dictionary/value_conversion.h"
#include "engine/foundation/memory_stream.h"
#include "engine/server/sql_engine_classes.h"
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

bool TkrSqlFieldProxy::IsNull() const { return IsNullIn(FOwnerTable->RecordBuffer()); }

void TkrSqlFieldProxy::SetFieldToNull() {
    FFieldsDescriptor->SetRecordField(FIndex, RecordBuffer(), nullptr);
}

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
    return VariantFromNative(aCast ? aAsType : FType, sfpCodepage, sfpUnits,
                             DecimalsOfRead(FType, sfpDecPl, aContext, aPad), record + fFieldBufferOffset,
                             fFieldBufferLength);
}

void TkrSqlFieldProxy::GetValueInto(os::Variant& aValue, TkrSqlContext* aContext) {
    const uint8_t* stored = StoredBytes();
    if (stored == nullptr) {
        aValue = os::Variant::Null();
        return;
    }
    if (FIsBlob) {
        aValue = ReadBlobAsVariant();
        return;
    }
    VariantFromNativeInto(aValue, FType, sfpCodepage, sfpUnits,
                          DecimalsOfRead(FType, sfpDecPl, aContext, true), stored, fFieldBufferLength);
}

bool TkrSqlFieldProxy::SetValue(const os::Variant& aValue, bool aTruncate, bool aTrimBlanks) {
    if (FOwnerTable->IsReadOnly() && !FOwnerTable->InSetRange() &&
        FOwnerTable->RecordBuffer() == FOwnerTable->RecordBufferOrg())
        throw EkrInternalSQLException(u"The value of column " + FOwnerTable->Name() + u"." + Name() +
                                      u" cannot be modified in this context");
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
    CheckBlob(FOwnerTable->OpenCursor().BlobCreate(FIndex, number));
    CheckBlob(FOwnerTable->OpenCursor().sbcBlobWrite(FIndex, number, 0, size, data.data()));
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
    [](TkrSqlFieldProxy& aField, TkrSqlContext* aContext, os::Variant& aValue) {
        aField.GetValueInto(aValue, aContext);
    },
};

}  // namespace

void krInstallSqlFieldAccess() { krSetSqlFieldAccess(&kFieldProxyAccess); }

}  // namespace kr
