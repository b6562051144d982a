#pragma once
// The 50 built-in scalar functions: mathematics (ABS, ATAN, ATAN2, ATN2, CEILING, COS, EXP, FLOOR, LN,
// LOG, MOD, PI, POWER, RAND, BROUND, ROUND, SIN, SQRT), character codes (CHR, NCHR, ORD), case mapping
// (LOWER, UPPER), text forms (TOSTRING, TOSTRINGLEN), EQUIVALENT, ODD, NEWGUID and SYS_REPARSEALL, and
// the values of the statement's context: its start date and time (CURRENT_DATE, CURRENT_TIME and
// LOCALTIME, CURRENT_TIMESTAMP, LOCALTIMESTAMP, CURRENT_DATETIME and LOCALDATETIME), @@FETCH_STATUS,
// the trigger action (INSERTING, UPDATING, DELETING), the caught error (ERROR_MESSAGE, ERROR_CODE), the
// rows of the previous statement (ROWSAFFECTED, ROWSREAD), the last auto-increment value (IDENTITY,
// LASTAUTOINC), the session's user (CURRENT_USER, SESSION_USER, USER) and its effective options
// (OPTION(name): empty for an unknown option). Without a context these give NULL (@@FETCH_STATUS -1,
// ERROR_CODE and the row counts 0, the trigger tests false).
//
// Each function is described once (name, argument count, result type rule, type, decimals, size) and
// evaluated by a stateless routine over the argument values with their declared types and locales, so
// one function object serves every statement at once. The result size of TOSTRING, TOSTRINGLEN, LOWER
// and UPPER depends on the call's arguments and is answered per call (krBuiltinReturnSize), never kept
// in the shared object.
//
// NULL: a function gives NULL when an argument it reads is NULL (TOSTRING, TOSTRINGLEN and EQUIVALENT
// excepted). Errors (EkrInternalSQLException): "The %s function only accepts numeric argument values"
// (the argument's declared type is not numeric; ATAN reports itself as ARCTAN), the INTEGER and WORD
// range messages of CEILING, FLOOR and NCHR, "The CHR function does not accept 0 as an argument.", the
// SQRT message for negative values, the two ORD messages, and "The ERROR_MESSAGE function may only be
// called from within a CATCH phrase" when no error was caught.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "engine/dictionary/field_types.h"
#include "engine/sql/tree/sql_field_ref.h"
#include "platform/variant.h"

namespace kr {

struct TkrBuiltinArg {
    os::Variant Value;
    TkrFieldType Type = krtInt32;
    const TkrLocaleDescriptor* Locale = nullptr;
    int32_t Size = 0;  // the declared size: read by krBuiltinReturnSize alone, no evaluation reads it
};

class TkrSqlContext;
struct TkrBuiltinFunctionDef;
// A built-in function's value for the number stored at aData (not NULL) by a column of one number type.
using TkrOfStoredNumber = os::Variant (*)(const uint8_t* aData);
using TkrBuiltinEvaluate = os::Variant (*)(const TkrBuiltinFunctionDef& aDef,
                                           std::span<const TkrBuiltinArg> aArgs, TkrSqlContext* aContext);

struct TkrBuiltinFunctionDef {
    const char16_t* Name;
    const char16_t* MessageName;
    int32_t ArgumentCount;
    TkrSqlReturnTypeType ReturnRule;
    TkrFieldType ReturnType;  // for rttExplicit
    int32_t Decimals;
    int32_t Size;
    TkrBuiltinEvaluate Evaluate;
    // A function of one number that gives NULL for NULL may also give, for the stored type of a number
    // column, the reader of what Evaluate gives for an argument declared as that column and holding its
    // stored number (nullptr for a type it has none for): a call site reading such a column as its
    // stored number then calls the reader on the stored bytes, one call per row.
    TkrOfStoredNumber (*OfStoredNumber)(TkrFieldType aStoredType) = nullptr;
    // A function of one text that gives NULL for NULL may say what Evaluate gives for the text of a text
    // column with the column's locale: a call site reading such a column's stored text then asks it.
    os::Variant (*OfText)(std::u16string_view aText, const TkrLocaleDescriptor* aLocale) = nullptr;
};

// The functions in registration order.
std::span<const TkrBuiltinFunctionDef> krBuiltinFunctionDefs();
// The function of the name (any case), nullptr when none.
const TkrBuiltinFunctionDef* krFindBuiltinFunction(std::u16string_view aName);
// The function's value in the statement's context (may be nullptr); the argument count must match (else
// an internal assertion).
os::Variant krCallBuiltin(const TkrBuiltinFunctionDef& aDef, std::span<const TkrBuiltinArg> aArgs,
                          TkrSqlContext* aContext = nullptr);
// The result size of one call: TOSTRINGLEN the length argument's value (0 when NULL or negative),
// TOSTRING the length of a constant argument's text form (aConstant) or the size by its type, LOWER and
// UPPER the argument's size, every other function its fixed size.
int32_t krBuiltinReturnSize(const TkrBuiltinFunctionDef& aDef, std::span<const TkrBuiltinArg> aArgs,
                            bool aConstant);
// The text form of TOSTRING: "<null>", "[0AFF]" for bytes, dates and times by the declared type, else
// the general text of the value.
std::u16string krToStringText(const os::Variant& aValue, TkrFieldType aType);
// The text SYS_REPARSEALL gives.
std::u16string_view krReparseAllText();

}  // namespace kr
