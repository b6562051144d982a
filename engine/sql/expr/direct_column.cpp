/*
 * Decides whether an expression does nothing but read one column, and turns that column's record
 * bytes into a value without going through the field's variant. The three functions that take an
 * expression share PlainField for its form and then add their own test of the field's type.
 * DirectLength is the one table of number types that the field and type tests rest on. The loading
 * functions check neither length nor origin of the bytes, so a field has to qualify before its
 * data is passed to them.
 */
#include "engine/sql/expr/direct_column.h"

#include <bit>
#include <cstdint>
#include <typeinfo>
#include <utility>

#include "engine/dictionary/native_bytes.h"
#include "engine/dictionary/value_conversion.h"
#include "engine/sql/expr/arithmetic.h"
#include "engine/sql/proxy/sql_field_proxy.h"

namespace kr {

namespace {

// The stored length of the number types read directly, 0 for the others.
int32_t DirectLength(TkrFieldType aType) noexcept {
    static constexpr std::pair<TkrFieldType, int32_t> kLengths[] = {
        {krtByte, 1},  {krtInt8, 1},   {krtWord16, 2}, {krtInt16, 2},
        {krtInt32, 4}, {krtSingle, 4}, {krtInt64, 8},  {krtDouble, 8}};
    for (const auto& [type, length] : kLengths)
        if (type == aType) return length;
    return 0;
}

// The plain field proxy (no BLOB) aExpression reads alone, as one term of one factor keeping no value of
// their own, nullptr otherwise.
TkrSqlFieldProxy* PlainField(TkrSqlSimpleExpression& aExpression, TkrSqlContext* aContext) {
    TkrSqlFac* factor = aExpression.SingleFactor();
    TkrSqlFieldProxy* field = nullptr;
    // A unary minus is refused because the stored bytes would have the wrong sign.
    if (factor == nullptr || factor->UnaryMinus() || !factor->IsField(aContext, field) || field == nullptr)
        return nullptr;
    // Anything but hsvNo disqualifies, at both levels: a value kept by the expression or its term
    // would not follow the column from row to row.
    if (aExpression.HasStaticValue(aContext) != hsvNo ||
        aExpression.Term(0)->HasStaticValue(aContext) != hsvNo)
        return nullptr;
    // typeid compares the exact class, so a class derived from TkrSqlFieldProxy is refused too; it
    // may produce its value in another way.
    return typeid(*field) == typeid(TkrSqlFieldProxy) && !field->IsBlob() ? field : nullptr;
}

}  // namespace

bool krIsDirectNumberField(const TkrSqlFieldProxy& aField) noexcept {
    const int32_t length = DirectLength(aField.GetType());
    // An Int32 field qualifies with a buffer of 4 bytes and no other length. The test against 0
    // keeps an unlisted type with an empty buffer from matching.
    return length != 0 && length == aField.FieldBufferLength();
}

bool krIsDirectTextField(const TkrSqlFieldProxy& aField) noexcept {
    return aField.GetDecimals() == 0 &&
           krFieldTypeIn(aField.GetType(), krFieldTypeBit(krtNullString) | krFieldTypeBit(krtShortString) |
                                               krFieldTypeBit(krtWideString));
}

TkrSqlFieldProxy* krDirectSourceField(TkrSqlSimpleExpression& aExpression, TkrSqlContext* aContext) {
    TkrSqlFieldProxy* field = PlainField(aExpression, aContext);
    return field != nullptr && krIsDirectNumberField(*field) ? field : nullptr;
}

TkrSqlFieldProxy* krDirectWideTextField(TkrSqlSimpleExpression& aExpression, TkrSqlContext* aContext) {
    TkrSqlFieldProxy* field = PlainField(aExpression, aContext);
    return field != nullptr && field->GetType() == krtWideString && field->GetDecimals() == 0 ? field
                                                                                              : nullptr;
}

TkrSqlFieldProxy* krDirectTextField(TkrSqlSimpleExpression& aExpression, TkrSqlContext* aContext) {
    TkrSqlFieldProxy* field = PlainField(aExpression, aContext);
    return field != nullptr && krIsDirectTextField(*field) ? field : nullptr;
}

bool krIsDirectIntegerType(TkrFieldType aType) noexcept {
    // Without Single and Double the table holds only integers: krtInt64 has length 8 and passes,
    // an unlisted type has 0 and fails.
    return aType != krtSingle && aType != krtDouble && DirectLength(aType) != 0;
}

void krLoadDirectValue(TkrFieldType aType, const uint8_t* aData, os::Variant& aValue) noexcept {
    int64_t integer = 0;
    double number = 0;
    // NULL has to be tested first, since both loaders read through aData. The cast to int32_t
    // loses nothing: Int64 is handled apart, and the widest others are Int32 and Word16 (at most
    // 65535). A type of neither group leaves aValue unchanged.
    if (aData == nullptr)
        aValue = os::Variant::Null();
    else if (krLoadDirectInteger(aType, aData, integer))
        aValue = aType == krtInt64 ? os::Variant::FromInt64(integer)
                                   : os::Variant::FromInt32(static_cast<int32_t>(integer));
    else if (krLoadDirectFloat(aType, aData, number))
        aValue = os::Variant::FromDouble(number);
}

std::u16string_view krWideTextOfRecord(const uint8_t* aData, size_t aLength, std::u16string& aScratch) {
    if constexpr (std::endian::native == std::endian::little) {
        if (reinterpret_cast<uintptr_t>(aData) % alignof(char16_t) == 0) {
            const auto* units = reinterpret_cast<const char16_t*>(aData);
            // An odd last byte is ignored: 7 bytes give 3 units. The count also bounds the scan
            // when the text fills the field and no zero unit follows.
            const size_t count = aLength / 2;
            size_t n = 0;
            while (n < count && units[n] != 0) ++n;
            return {units, n};
        }
    }
    krWideTextFromRecord(aScratch, aData, aLength, 0);
    return aScratch;
}

}  // namespace kr
