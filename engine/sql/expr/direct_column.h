#pragma once
// Reading a column's stored number without a variant: the per-row path of the nodes that compare or add
// numbers of a column (BETWEEN with integer bounds, SUM and AVG). An expression qualifies when it is one
// term of one factor, neither keeping a value of its own, that reads a plain field proxy (no unary minus,
// no BLOB) of a number type whose stored length is the field's. The value read is the value the field's
// variant would hold: Byte, Int8, Word16, Int16 and Int32 as Int32, Int64 as Int64, Single and Double as
// Double (Word32 and AutoInc, which give a Double above 2^31, are not among them).
//
// A text column qualifies on the same terms when it is a WideString without decimals (never padded): its
// value is the UTF-16 text stored in the record (krWideTextFromRecord).
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/dictionary/field_types.h"
#include "engine/dictionary/native_bytes.h"
#include "platform/variant.h"

namespace kr {

class TkrSqlContext;
class TkrSqlFieldProxy;
class TkrSqlSimpleExpression;

// The field aExpression reads alone and exactly as its stored number, nullptr otherwise.
TkrSqlFieldProxy* krDirectSourceField(TkrSqlSimpleExpression& aExpression, TkrSqlContext* aContext);
// The WideString field without decimals aExpression reads alone, nullptr otherwise.
TkrSqlFieldProxy* krDirectWideTextField(TkrSqlSimpleExpression& aExpression, TkrSqlContext* aContext);
// The text field (NullString, ShortString or WideString) without decimals (never padded) aExpression
// reads alone, nullptr otherwise.
TkrSqlFieldProxy* krDirectTextField(TkrSqlSimpleExpression& aExpression, TkrSqlContext* aContext);
// The same tests for a field itself: its stored bytes are its number as read (a number type of the
// list stored in as many bytes), or it is a text field of those types without decimals.
bool krIsDirectNumberField(const TkrSqlFieldProxy& aField) noexcept;
bool krIsDirectTextField(const TkrSqlFieldProxy& aField) noexcept;
// One of the integer types of the list.
bool krIsDirectIntegerType(TkrFieldType aType) noexcept;
// The stored integer at aData of a field of aType; false for a type that is not an integer of the list.
inline bool krLoadDirectInteger(TkrFieldType aType, const uint8_t* aData, int64_t& aValue) noexcept {
    switch (aType) {
        case krtByte:
            aValue = aData[0];
            return true;
        case krtInt8:
            aValue = static_cast<int8_t>(aData[0]);
            return true;
        case krtWord16:
            aValue = krLoadLE<uint16_t>(aData);
            return true;
        case krtInt16:
            aValue = krLoadLE<int16_t>(aData);
            return true;
        case krtInt32:
            aValue = krLoadLE<int32_t>(aData);
            return true;
        case krtInt64:
            aValue = krLoadLE<int64_t>(aData);
            return true;
        default:
            return false;
    }
}

// The stored floating number at aData of a Single or Double field; false for the other types.
inline bool krLoadDirectFloat(TkrFieldType aType, const uint8_t* aData, double& aValue) noexcept {
    switch (aType) {
        case krtSingle:
            aValue = krLoadLE<float>(aData);
            return true;
        case krtDouble:
            aValue = krLoadLE<double>(aData);
            return true;
        default:
            return false;
    }
}

// The stored number at aData of a field of one of the types of the list, into aValue as the field's
// value holds it (Int32, Int64 or Double); nullptr aData (a NULL field) gives NULL.
void krLoadDirectValue(TkrFieldType aType, const uint8_t* aData, os::Variant& aValue) noexcept;
// The text of a WideString field stored at aData (aLength bytes, up to its first zero unit), as
// krWideTextFromRecord gives it without decimals: a view of the record itself where its units can be read
// in place (a little-endian host, aligned units), else of aScratch holding a copy. Valid while the record
// and aScratch stay as they are.
std::u16string_view krWideTextOfRecord(const uint8_t* aData, size_t aLength, std::u16string& aScratch);

}  // namespace kr
