/*
 * Turns a type word and up to two number tokens into a field type with size, decimals and
 * increment values. The token pointers may be null, which selects the default of that type. Each
 * number that is read passes one range check, so a value that is too large raises an error before
 * a column type is returned.
 */
#include "engine/sql/ddl/ddl_column_types.h"

#include <limits>

#include "engine/sql/builder/sql_builder.h"

namespace kr {

// The limit makes the cast lossless: 2147483647 is returned as it is, 2147483648 raises.
int32_t krSqlCheckedInt(const TTokenRecord* aToken) {
    return static_cast<int32_t>(TkrSqlBuilder::UnsignedValue(aToken, std::numeric_limits<int32_t>::max()));
}

namespace {
// The default stands for a number that was not written; a written 0 stays 0.
int32_t Or(const TTokenRecord* aToken, int32_t aDefault) {
    return aToken == nullptr ? aDefault : krSqlCheckedInt(aToken);
}
}  // namespace

TkrSqlColumnType krSqlColumnType(TkrSqlTypeWord aWord, const TTokenRecord* aFirst,
                                 const TTokenRecord* aSecond) {
    TkrSqlColumnType t;
    auto set = [&t](TkrFieldType aType, int32_t aSize, int32_t aDecimals) {
        t.DataType = aType;
        t.Size = aSize;
        t.Decimals = aDecimals;
    };
    switch (aWord) {
        case twBoolean: set(krtBoolean, 0, 0); break;
        case twByte: set(krtByte, 0, 0); break;
        case twWord: set(krtWord16, 0, 0); break;
        case twDWord: set(krtWord32, 0, 0); break;
        case twShortInt: set(krtInt8, 0, 0); break;
        case twSmallInt: set(krtInt16, 0, 0); break;
        case twInt: set(krtInt32, 0, 0); break;
        case twLargeInt: set(krtInt64, 0, 0); break;
        case twAutoInc:
            set(krtAutoInc, 0, 0);
            // AUTOINC(10, 5) starts at 10 and steps by 5; without numbers both are 1.
            t.IncStart = Or(aFirst, 1);
            t.IncStep = Or(aSecond, 1);
            break;
        // The number after FLOAT goes into the decimals, while the size stays 0.
        case twFloat: set(krtSingle, 0, Or(aFirst, 0)); break;
        case twDouble: set(krtDouble, 0, 0); break;
        case twExtended: set(krtExtended, 0, 0); break;
        case twMoney: set(krtCurrency, 16, 4); break;
        case twNumeric: {
            // NUMERIC(16, 4) stays krtBCD, while NUMERIC(17, 2) and NUMERIC(10, 5) become
            // krtFmtBCD. Without numbers it is krtBCD with 16 and 0.
            const int32_t p = Or(aFirst, 16), s = Or(aSecond, 0);
            set(p > 16 || s > 4 ? krtFmtBCD : krtBCD, p, s);
            break;
        }
        case twBCD: set(krtBCD, Or(aFirst, 16), Or(aSecond, 0)); break;
        case twFmtBCD: set(krtFmtBCD, Or(aFirst, 16), Or(aSecond, 0)); break;
        case twDate: set(krtDate, 0, 0); break;
        case twTime: set(krtTime, 0, 0); break;
        case twDateTime: set(krtDateTime, 0, 0); break;
        // Or is still called for its range check: BLOB(3000000000) is refused although the length
        // would not be used.
        case twBlob: (void)Or(aFirst, 0); set(krtBlob, 0, 0); break;  // the length is read and ignored
        case twImage: (void)Or(aFirst, 0); set(krtBlobGraphic, 0, 0); break;
        case twByteArray: set(krtByteArray, Or(aFirst, 0), 0); break;
        case twText: (void)Or(aFirst, 0); set(krtBlobMemo, 0, 0); break;
        case twShortString: set(krtShortString, Or(aFirst, 1), 0); break;
        // CHAR(10) and VARCHAR(10) share type and size, so only the decimals, 1 or 0, keep the
        // fixed length apart from the varying one.
        case twChar: set(krtNullString, Or(aFirst, 1), 1); break;
        case twVarChar: set(krtNullString, Or(aFirst, 1), 0); break;
        case twNullString: set(krtNullString, Or(aFirst, 1), 0); break;
        case twSingleChar: set(krtChar, 1, 1); break;
        case twNChar: set(krtWideString, Or(aFirst, 1), 1); break;
        case twNVarChar: set(krtWideString, Or(aFirst, 1), 0); break;
        case twNText: (void)Or(aFirst, 0); set(krtBlobWideMemo, 0, 0); break;
        case twNSingleChar: set(krtWideChar, 1, 1); break;
        case twRecRev: set(krtRecRev, 0, 0); break;
        case twGuid: set(krtGuid, 0, 0); break;
    }
    return t;
}

}  // namespace kr
