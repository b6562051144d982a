#pragma once
// The column calculator: one SQL expression evaluated over records of a table cursor, record after record,
// outside any statement. Each computed column of a live result has one; the live result's mapping handler
// asks it for the column's value whenever it shows a table record.
//
// The text is compiled once, on its own, as a search condition (never pasted into a statement text, so it
// cannot bring other statements along); error positions on line 1 read as they would in "SELECT * FROM x
// WHERE <text>", 22 characters on. Column names (a qualifier is not looked at) resolve to the fields of
// aFieldsDescriptor; a BLOB field resolves only when a cursor was given, through which it is then read.
// A sub-query reads the cursor's database through a database proxy of the cursor's session.
//
// GetValue keeps the record as the current one while it evaluates: one calculator evaluates one record at a
// time and takes no lock. Evaluation errors pass on unchanged; a BLOB the cursor cannot read raises
// EkrSqlCheckStatementException with the engine's code.
#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/variant.h"

namespace kr {

class TkrAbstractCursor;
class TkrFieldDescriptor;
class TkrFieldsDescriptor;
class TkrSqlAbstractCursor;
class TkrSqlConditionEvaluator;

class TkrSqlColumnCalculator {
  public:
    // Raises on a text that does not compile or names an unknown column. aCursor may be nullptr. Columns
    // are unqualified or qualified with the cursor's table name or aAlias.
    TkrSqlColumnCalculator(const TkrFieldsDescriptor& aFieldsDescriptor, TkrAbstractCursor* aCursor,
                           std::u16string_view aSqlText, std::u16string_view aAlias = {});
    ~TkrSqlColumnCalculator();
    TkrSqlColumnCalculator(const TkrSqlColumnCalculator&) = delete;
    TkrSqlColumnCalculator& operator=(const TkrSqlColumnCalculator&) = delete;

    // The expression's value for the record aRowBuffer (laid out by the fields descriptor).
    os::Variant GetValue(const uint8_t* aRowBuffer);

  private:
    os::Variant GetColumnValue(int32_t aField) const;
    // The content of BLOB aBlobNr of field aFieldNo; NULL when empty or without a cursor.
    os::Variant ReadBlobValue(const TkrFieldDescriptor& aField, int32_t aFieldNo, int64_t aBlobNr) const;

    const TkrFieldsDescriptor& bsfsFieldsDescriptor;
    TkrSqlAbstractCursor* sfsServerCursor;  // reads BLOBs; nullptr without a SQL-engine cursor
    const uint8_t* bsfsRecord = nullptr;
    std::unique_ptr<TkrSqlConditionEvaluator> sfsEvaluator;
};

}  // namespace kr
