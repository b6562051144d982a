#pragma once
// The per-row read of a field proxy, inline for the units that read columns row after row (column
// references, the field proxy itself). It needs the owner table's record buffer, hence a header of its own
// that the field proxy's users include only where they read.
#include "engine/dictionary/native_bytes.h"
#include "engine/sql/proxy/sql_field_proxy.h"
#include "engine/sql/proxy/sql_table_proxy.h"

namespace kr {

inline void TkrSqlFieldProxy::ReadNumberInto(os::Variant& aValue, const uint8_t* aStored) const noexcept {
    switch (fNumberRead) {
        case NumberRead::None:
            break;
        case NumberRead::Boolean:
            aValue.SetBoolean(aStored[0] != 0);
            break;
        case NumberRead::Byte:
            aValue.SetInt32(aStored[0]);
            break;
        case NumberRead::Int8:
            aValue.SetInt32(static_cast<int8_t>(aStored[0]));
            break;
        case NumberRead::Word16:
            aValue.SetInt32(krLoadLE<uint16_t>(aStored));
            break;
        case NumberRead::Int16:
            aValue.SetInt32(krLoadLE<int16_t>(aStored));
            break;
        case NumberRead::Int32:
            aValue.SetInt32(krLoadLE<int32_t>(aStored));
            break;
        case NumberRead::Word32: {
            // Above the Integer range the value is a double, as the conversion gives it.
            const uint32_t value = krLoadLE<uint32_t>(aStored);
            if (value < 0x80000000u)
                aValue.SetInt32(static_cast<int32_t>(value));
            else
                aValue.SetDouble(static_cast<double>(value));
            break;
        }
        case NumberRead::Int64:
            aValue.SetInt64(krLoadLE<int64_t>(aStored));
            break;
        case NumberRead::Double:
            aValue.SetDouble(krLoadLE<double>(aStored));
            break;
        case NumberRead::Currency:
            aValue.SetCurrency(os::Currency{krLoadLE<int64_t>(aStored)});
            break;
    }
}

inline void TkrSqlFieldProxy::ReadInto(os::Variant& aValue, TkrSqlContext* aContext) {
    const uint8_t* record = FOwnerTable->RecordBuffer();
    if (IsNullIn(record)) {
        aValue.SetNull();
        return;
    }
    if (fNumberRead != NumberRead::None) return ReadNumberInto(aValue, record + fFieldBufferOffset);
    TkrSqlFieldProxy::GetValueInto(aValue, aContext);
}

}  // namespace kr
