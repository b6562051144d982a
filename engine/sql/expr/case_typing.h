#pragma once
// The typing and value rules that CASE, COALESCE and NULLIF share.
//
// - Result types of CASE (and of the columns of UNION, EXCEPT and INTERSECT) combine in the order the
//   results are written by a fixed table that is not symmetric: Byte then Byte is Word16, Char then
//   WideChar is WideChar while WideChar then Char is refused; numbers combine only with numbers.
// - COALESCE promotes its arguments' types by the common field type and keeps the widest size and
//   decimals.
// - A NULL literal among the results of CASE or the arguments of COALESCE and NULLIF has no type of its
//   own: it takes the type of its typed siblings (COALESCE(NULL, 'oak') is a text). Only when every one
//   of them is the NULL literal does its typing rule apply ("Literal NULL cannot be used in this
//   context" where the context does not allow NULL).
// - A simple CASE and NULLIF compare by SQL equality: NULL equals nothing, not even NULL; numbers of
//   different kinds compare by value; texts compare case-sensitively; a pair that cannot be compared
//   (a text that is no number against a number) is unequal.
#include <cstdint>
#include <vector>

#include "engine/dictionary/field_types.h"
#include "platform/variant.h"

namespace kr {

class TkrSqlSimpleExpression;

// The type that results when aAdded follows aCurrent; false when the pair does not combine.
bool krCombineResultTypes(TkrFieldType aCurrent, TkrFieldType aAdded, TkrFieldType& aResult) noexcept;
// The type of a CASE over its present result expressions in order (krtBoolean without any); a pair
// that does not combine raises "Error: Type mismatch between cases in CASE statement".
TkrFieldType krCaseResultType(const std::vector<TkrFieldType>& aResultTypes);

struct TkrSqlTypeShape {
    TkrFieldType Type = krtBoolean;
    int32_t Size = 0;
    int32_t Decimals = 0;
};
// The type, size and decimals of COALESCE over its arguments in order (none: Boolean, 0, 0).
TkrSqlTypeShape krCoalesceShape(const std::vector<TkrSqlTypeShape>& aArguments, bool aStrictTypes);

// The operands that give the type: those that are not the NULL literal, or all of them when every one is.
std::vector<TkrSqlSimpleExpression*> krTypedOperands(std::vector<TkrSqlSimpleExpression*> aOperands);

// SQL equality of a simple CASE's operand and a WHEN value, and of NULLIF's arguments.
bool krSqlValuesEqual(const os::Variant& aLeft, const os::Variant& aRight);

}  // namespace kr
