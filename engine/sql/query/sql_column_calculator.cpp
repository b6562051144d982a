/*
 * Evaluates an expression against a raw record buffer through two callbacks given to the
 * evaluator. The first turns a column name into a field number with its type and size; the second
 * takes that number and fetches the field's value from the current record. GetValue sets the
 * current record, and the evaluation then calls back into GetColumnValue, which decodes ordinary
 * fields straight from the buffer and passes BLOB fields on to ReadBlobValue.
 */
#include "engine/sql/query/sql_column_calculator.h"

#include "engine/dictionary/field_descriptors.h"
#include "engine/dictionary/native_bytes.h"
#include "engine/dictionary/value_conversion.h"
#include "engine/foundation/memory_stream.h"
#include "engine/server/sql_engine_classes.h"
#include "engine/sql/stmt/sql_filter_check.h"

namespace kr {

// The descriptor is kept by reference, so it must outlive the calculator. A cursor of another
// class casts to nullptr and so counts as no cursor for BLOBs, though the evaluator still receives
// it.
TkrSqlColumnCalculator::TkrSqlColumnCalculator(const TkrFieldsDescriptor& aFieldsDescriptor,
                                               TkrAbstractCursor* aCursor, std::u16string_view aSqlText,
                                               std::u16string_view aAlias)
    : bsfsFieldsDescriptor(aFieldsDescriptor), sfsServerCursor(dynamic_cast<TkrSqlAbstractCursor*>(aCursor)) {
    sfsEvaluator = std::make_unique<TkrSqlConditionEvaluator>(
        aSqlText, aCursor, false,
        [this](std::u16string_view aName, TkrFieldType& aType, int32_t& aSize, int32_t& aDec,
               const TkrLocaleDescriptor*& aLocale) -> int32_t {
            const int32_t number = bsfsFieldsDescriptor.GetFieldFromName(aName);
            if (number < 0) return -1;
            const TkrFieldDescriptor& field = bsfsFieldsDescriptor.FieldDescriptor(number);
            // A BLOB is read through the cursor: without one the column cannot be read.
            if (krIsBlobFieldType(field.Type()) && sfsServerCursor == nullptr) return -1;
            aType = field.Type();
            aSize = field.Units();
            aDec = field.DecPl();
            aLocale = field.ldiOuterGetUsedLocaleDescriptor();
            return number;
        },
        [this](int32_t aField) { return GetColumnValue(aField); }, krConditionTableNames(aCursor, aAlias));
    sfsEvaluator->Bind();
}

// Defined here, where the evaluator's type is complete; the header only forward-declares it, and
// unique_ptr needs the full type to delete it.
TkrSqlColumnCalculator::~TkrSqlColumnCalculator() = default;

os::Variant TkrSqlColumnCalculator::GetValue(const uint8_t* aRowBuffer) {
    bsfsRecord = aRowBuffer;
    // Resets the pointer on return and on an exception alike, after the result has been computed,
    // so the caller's buffer is not referenced beyond the call.
    struct ClearRecord {
        const uint8_t*& Record;
        ~ClearRecord() { Record = nullptr; }
    } clear{bsfsRecord};
    return sfsEvaluator->Value();
}

os::Variant TkrSqlColumnCalculator::GetColumnValue(int32_t aField) const {
    // With three fields, numbers 0 to 2 pass; any other number, or a call outside GetValue, yields
    // NULL.
    if (bsfsRecord == nullptr || aField < 0 || aField >= bsfsFieldsDescriptor.FieldCount())
        return os::Variant::Null();
    const uint8_t* value = bsfsFieldsDescriptor.GetRecordFieldForFilter(aField, bsfsRecord);
    if (value == nullptr) return os::Variant::Null();
    const TkrFieldDescriptor& field = bsfsFieldsDescriptor.FieldDescriptor(aField);
    // The record holds only the BLOB's number, a little-endian 64-bit integer, so the content
    // needs a separate read.
    if (krIsBlobFieldType(field.Type())) return ReadBlobValue(field, aField, krLoadLE<int64_t>(value));
    return VariantFromNative(field.Type(), field.UsedStorageCodePage(), field.Units(), field.DecPl(), value,
                             field.Length());
}

os::Variant TkrSqlColumnCalculator::ReadBlobValue(const TkrFieldDescriptor& aField, int32_t aFieldNo,
                                                  int64_t aBlobNr) const {
    if (sfsServerCursor == nullptr) return os::Variant::Null();
    uint32_t length = 0;
    if (const uint32_t code = sfsServerCursor->sbcBlobGetLength(aFieldNo, aBlobNr, length, false))
        throw EkrSqlCheckStatementException(code);
    std::vector<uint8_t> data;
    // A zero length skips the read and hands on an empty vector.
    if (length > 0) {
        TkrMemoryStream content(static_cast<int32_t>(length));
        if (const uint32_t code = sfsServerCursor->sbcBlobRead(aFieldNo, aBlobNr, 0, length, content, false))
            throw EkrSqlCheckStatementException(code);
        const auto* bytes = static_cast<const uint8_t*>(content.Memory());
        data.assign(bytes, bytes + content.Size());
    }
    return krBlobContentAsVariant(aField, std::move(data));
}

}  // namespace kr
