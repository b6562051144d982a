#pragma once
// The column types of data definition: the type words of a column definition (or a CAST) with the numbers
// written after them become a field type, a size (length of strings and byte arrays, precision of BCD
// types) and decimals (scale; 1 for the fixed-length character spellings, which the field mapping reads).
// A number written in the statement that does not fit a signed 32-bit value is refused with "Value out of
// range at line %d, pos %d" instead of wrapping.
#include <cstdint>

#include "engine/dictionary/field_types.h"

namespace kr {

struct TTokenRecord;

// One entry per spelling family of the type table.
enum TkrSqlTypeWord : uint8_t {
    twBoolean, twByte, twWord, twDWord, twShortInt, twSmallInt, twInt, twLargeInt, twAutoInc,
    twFloat, twDouble, twExtended, twMoney,
    twNumeric,      // NUMERIC, DECIMAL, DEC: FmtBCD when the precision is above 16 or the scale above 4
    twBCD, twFmtBCD,
    twDate, twTime, twDateTime,
    twBlob, twImage, twByteArray,
    twText,         // TEXT, CHARACTER / CHAR LARGE OBJECT, CLOB
    twShortString,
    twChar,         // CHAR, CHARACTER: fixed length
    twVarChar,      // CHAR VARYING, CHARACTER VARYING, VARCHAR
    twNullString, twSingleChar,
    twNChar,        // NCHAR, NATIONAL CHAR[ACTER]: fixed length
    twNVarChar,     // NCHAR VARYING, NVARCHAR, NATIONAL CHAR[ACTER] VARYING
    twNText,        // NTEXT, NATIONAL CHARACTER / NCHAR LARGE OBJECT, NCLOB
    twNSingleChar, twRecRev, twGuid,
};

struct TkrSqlColumnType {
    TkrFieldType DataType = krtInt32;
    int32_t Size = 0;
    int32_t Decimals = 0;
    int32_t IncStart = 1;  // AUTOINC only
    int32_t IncStep = 1;
};

// The value of an unsigned integer token; more than 2147483647 raises "Value out of range" with the
// token's location (EkrInternalSQLException).
int32_t krSqlCheckedInt(const TTokenRecord* aToken);

// The type of aWord with the first and second numbers written after it (nullptr: not written).
TkrSqlColumnType krSqlColumnType(TkrSqlTypeWord aWord, const TTokenRecord* aFirst,
                                 const TTokenRecord* aSecond);

}  // namespace kr
