#pragma once
// The data type of a column, parameter, local variable, CAST target or routine result, as written in SQL
// text: one set of values that the node being built copies into its own fields.
#include <cstdint>
#include <memory>

#include "engine/dictionary/field_types.h"
#include "engine/sql/expr/value_rules.h"
#include "engine/sql/parser/token_list.h"

namespace kr {

class TkrSqlBuilder;
class TkrSqlNode;

struct TkrSqlDataType {
    TkrFieldType FieldType = krtInt32;
    // The scale of the decimal types, the precision of FLOAT; for the character types 1 marks a fixed
    // length and 0 a varying one.
    int32_t Decimals = 0;
    // Characters of the character types, precision of the decimal types, bytes of BYTEARRAY.
    int32_t Size = 0;
    PTokenRecord CharacterSet = nullptr;   // the string after CHARACTER SET (with its quotes), or none
    int32_t CodePage = 0;                  // CODEPAGE n
    PTokenRecord CollationName = nullptr;  // the string after COLLATE (with its quotes), or none
    int32_t Locale = 0;                    // LOCALE n
    int64_t IncStart = 1;                  // AUTOINC ( start , step )
    int64_t IncStep = 1;
    // IGNORE ... / USE STRING SORT after COLLATE or LOCALE; none when no option was written.
    std::unique_ptr<TkrSqlCompareFlags> CompareFlags;
};

// DataType: the type written next. The compare flags are created under aFlagsParent (the node that will
// own them). A number too large for its place raises "Value out of range at line %d, pos %d".
TkrSqlDataType krBuildDataType(TkrSqlBuilder& aBuilder, TkrSqlNode* aFlagsParent);

// CollateClause: COLLATE 'name' or LOCALE n, then the compare options; fills the collation, the locale
// and the compare flags of aType.
void krBuildCollateClause(TkrSqlBuilder& aBuilder, TkrSqlNode* aFlagsParent, TkrSqlDataType& aType);

}  // namespace kr
