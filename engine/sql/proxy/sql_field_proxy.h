#pragma once
// The SQL engine's accessor of one field of a table proxy. A field proxy holds no value: it reads and
// writes the field in the owner table's current record buffer (through the dictionary's offsets and null
// bitmap), converts between the stored form and variants, and reads and writes BLOB contents through the
// table's cursor. Swapping the owner's record buffer redirects every field proxy of the table at once.
//
// Errors: a write to a read-only table's own record raises EkrInternalSQLException "The value of column
// t.c cannot be modified in this context"; conversion failures raise EkrInternalSQLException with the
// suffix " [Field: name]"; BLOB calls the engine refuses raise EkrSqlFieldProxyException with the code.
#include <cstdint>
#include <string>

#include "engine/dictionary/field_types.h"
#include "engine/foundation/objects.h"
#include "engine/sql/proxy/sql_database_proxy.h"
#include "platform/variant.h"

namespace kr {

class TkrFieldDescriptor;
class TkrFieldsDescriptor;
class TkrLocaleDescriptor;
class TkrSqlAbstractCursor;
class TkrSqlContext;
class TkrSqlTableProxy;

namespace os {
struct FormatSettings;
struct SingleByteTables;
}  // namespace os

KR_DECLARE_EXCEPTION(EkrSqlFieldProxyException, EkrSqlProxyException);

class TkrSqlFieldProxy : public TkrLifetimeTrackedObject {
  public:
    TkrSqlFieldProxy(TkrSqlTableProxy* aOwnerTable, int32_t aIndex);
    ~TkrSqlFieldProxy() override;

    virtual std::u16string Name() const;
    virtual std::u16string Description() const;
    std::u16string QualName() const;
    virtual bool IsNull() const;
    virtual int32_t GetSize() const { return sfpUnits; }
    virtual int32_t GetPhysicalSize() const { return fFieldBufferLength; }
    virtual int32_t GetHashBufferSize() const;
    virtual int32_t GetDecimals() const { return sfpDecPl; }
    // The field's value: NULL for a null field, a BLOB's contents, else the stored value converted with
    // the working type (or aAsType when aCast). Fixed-length text is padded only when aPad (and the
    // context's PadValues) allow it.
    virtual os::Variant GetValue(TkrSqlContext* aContext = nullptr, bool aCast = false,
                                 TkrFieldType aAsType = krtBoolean, bool aPad = true);
    // GetValue(aContext) read into aValue: a text lands in aValue's buffer when it holds text already,
    // so that a value read row after row into the same variant allocates only when it outgrows it.
    virtual void GetValueInto(os::Variant& aValue, TkrSqlContext* aContext = nullptr);
    // GetValueInto for the reads of every row: a NULL and a fixed-size number are taken from the current
    // record in place, the other values through GetValueInto. Defined in sql_field_proxy_read.h.
    inline void ReadInto(os::Variant& aValue, TkrSqlContext* aContext);
    // Writes aValue; an empty or NULL value makes the field NULL (deleting its BLOB) and answers false.
    virtual bool SetValue(const os::Variant& aValue, bool aTruncate = false, bool aTrimBlanks = true);
    virtual void SetFieldToNull();

    // The dictionary default of the field.
    void SetDefault();
    int64_t GetBLOBNo() const;
    void SetBLOBNo(int64_t aValue);
    uint8_t* GetFieldBuffer() const;
    // The field's stored bytes in the current record (the dictionary's offset), nullptr when the field
    // is NULL or there is no record: the per-row read of the nodes that take a stored number directly.
    const uint8_t* StoredBytes() const noexcept;
    // Writes the field's stored bytes in the current record from aBytes (the field's length of them, as
    // StoredBytes answers them), or makes it NULL for nullptr: a copy between fields of one layout.
    void SetStoredBytes(const uint8_t* aBytes);
    bool IsHidden() const;
    TkrLocaleDescriptor* GetLocaleDesc() const;
    uint32_t GetLocale() const;
    uint16_t GetCodepage() const;
    uint32_t GetLocaleFlags() const;
    bool IsBlobRef() const;
    void Invalidate() {}
    // Binds the proxy again to its owner table's cursor (after the table received another cursor of the
    // same layout).
    void Rebind();
    // Binds the proxy to aLayout, a layout the owner table keeps after its cursor closed.
    void Rebind(TkrFieldsDescriptor& aLayout);

    os::Variant ReadBlobAsVariant();
    void WriteBlobFromVariant(const os::Variant& aValue);
    void DeleteBlob();

    bool IsBlob() const noexcept { return FIsBlob; }
    bool CalculatedField() const noexcept { return FCalculatedField; }
    void SetCalculatedField(bool aValue) noexcept { FCalculatedField = aValue; }
    int32_t Index() const noexcept { return FIndex; }
    TkrFieldDescriptor* Descriptor() const noexcept { return FDescriptor; }
    TkrFieldType GetType() const noexcept { return FType; }
    TkrFieldType GetRealType() const noexcept { return FRealType; }
    TkrSqlTableProxy* OwnerTable() const noexcept { return FOwnerTable; }
    int32_t FieldBufferOffset() const noexcept { return fFieldBufferOffset; }
    int32_t FieldBufferLength() const noexcept { return fFieldBufferLength; }
    TkrSqlFieldProxy* SlaveField() const noexcept { return FSlaveField; }
    void SetSlaveField(TkrSqlFieldProxy* aValue) noexcept { FSlaveField = aValue; }
    bool ExactReference() const noexcept { return fExactReference; }
    void SetExactReference(bool aValue) noexcept { fExactReference = aValue; }
    const std::u16string& CachedName() const noexcept { return fName; }

  protected:
    // Raises the engine code of a BLOB call as EkrSqlFieldProxyException.
    static void CheckBlob(uint32_t aCode);
    uint8_t* RecordBuffer() const;
    // The decimals handed to the conversion of a read: the field's, but 0 for a text whose padding aPad
    // or the context's PadValues forbids.
    int32_t ReadDecimals(TkrSqlContext* aContext, bool aPad) const;
    // Whether the field is null in aRecord (no record reads as null).
    bool IsNullIn(const uint8_t* aRecord) const noexcept {
        return aRecord == nullptr || (aRecord[fNullByte] & fNullMask) != 0;
    }
    void KeepNullFlag() noexcept;
    // Chooses fNumberRead and fDirectText from the field's type and length.
    void KeepDirectRead() noexcept;
    // The value of a fixed-size number (fNumberRead) taken from its stored bytes into aValue: the value
    // the conversion of the field's type gives.
    inline void ReadNumberInto(os::Variant& aValue, const uint8_t* aStored) const noexcept;
    // The same for a text field (fDirectText), padded to aDecimals when positive; false when the field's
    // code page is not a single-byte one, and the conversion reads it.
    bool ReadTextInto(os::Variant& aValue, const uint8_t* aStored, int32_t aDecimals);
    // Writes aValue into the stored bytes of a number field (fNumberRead) when it is a number that needs
    // no conversion (an integer into an integer or double field, a double into a double field): the
    // bytes the conversion would write. False, leaving the bytes alone, for any other value.
    bool StoreNumberInPlace(const os::Variant& aValue, uint8_t* aStored) const noexcept;

    // The fixed-size numbers every row reads, whose variants are built in place.
    enum class NumberRead : uint8_t {
        None,
        Boolean,
        Byte,
        Int8,
        Word16,
        Int16,
        Int32,
        Word32,
        Int64,
        Double,
        Currency
    };

    bool fExactReference = false;
    bool FIsBlob = false;
    std::u16string fName;
    bool FCalculatedField = false;
    int32_t fFieldBufferOffset = 0;
    int32_t fFieldBufferLength = 0;
    int32_t FIndex;
    TkrSqlTableProxy* FOwnerTable;
    TkrFieldType FType = krtBoolean;
    TkrFieldType FRealType = krtBoolean;
    TkrFieldDescriptor* FDescriptor = nullptr;
    TkrFieldsDescriptor* FFieldsDescriptor = nullptr;
    const os::FormatSettings* FFormatSettings = nullptr;
    uint16_t sfpCodepage = 0;
    int32_t sfpUnits = 0;
    int32_t sfpDecPl = 0;
    // Where the field's null flag sits in a record (byte and bit), kept with the layout: every read
    // tests it.
    int32_t fNullByte = 0;
    uint8_t fNullMask = 0;
    NumberRead fNumberRead = NumberRead::None;
    // A ShortString or NullString field: its text decodes here when its code page is a single-byte one.
    bool fDirectText = false;
    // The decoder of the code page the field's one resolved to at the last read (nullptr: not a
    // single-byte code page), kept while the code page resolves alike (a designator follows a change of
    // the process's ANSI code page).
    const os::SingleByteTables* fTextDecoder = nullptr;
    uint32_t fDecoderCodePage = 0;
    bool fDecoderKnown = false;
    TkrSqlFieldProxy* FSlaveField = nullptr;
};

// Makes column references read their bound columns through field proxies (once per process).
void krInstallSqlFieldAccess();

}  // namespace kr
