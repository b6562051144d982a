#pragma once
// Binary arithmetic of variants for value expressions.
//
// Result kinds: two integer operands (Booleans count as integers) give Int64, checked for overflow
// ("Arithmetic overflow"); a floating operand gives Double; currency with integers or currency gives
// Currency (scaled int64, checked); formatted BCD with integers, currency or BCD is computed exactly while
// the digits fit 38 places (else as doubles) and gives formatted BCD; a date plus or minus a number
// gives a date, a date minus a date the difference in days as Double; two texts added are joined. Real
// division always gives Double (formatted BCD when either side is BCD); integer division truncates toward
// zero. NULL and empty operands are the caller's concern (NULL propagates before these are called).
#include <vector>

#include "platform/variant.h"

namespace kr {

os::Variant krVarAdd(const os::Variant& aLeft, const os::Variant& aRight);
os::Variant krVarSub(const os::Variant& aLeft, const os::Variant& aRight);
os::Variant krVarMul(const os::Variant& aLeft, const os::Variant& aRight);
// The same operations with the result replacing the left operand: two integers of the commonest kinds
// (Integer, Int64) combine in place without a temporary, anything else as krVarAdd and so on.
void krVarAddTo(os::Variant& aLeft, const os::Variant& aRight);
void krVarSubFrom(os::Variant& aLeft, const os::Variant& aRight);
void krVarMulBy(os::Variant& aLeft, const os::Variant& aRight);
// Real division (the caller checks for a zero divisor).
os::Variant krVarDiv(const os::Variant& aLeft, const os::Variant& aRight);
// Division of two integers truncating toward zero.
os::Variant krVarIntDiv(const os::Variant& aLeft, const os::Variant& aRight);
// Whether the kind is one of the integer kinds (not Boolean, not UInt64): every value of them fits a
// signed 64-bit one, and they compare by value across widths.
inline bool krIsIntegerKind(os::TVarType aType) noexcept {
    switch (aType) {
        case os::varShortInt:
        case os::varByte:
        case os::varSmallint:
        case os::varWord:
        case os::varInteger:
        case os::varLongWord:
        case os::varInt64:
            return true;
        default:
            return false;
    }
}
// Whether the value is of one of those kinds.
inline bool krVarIsInteger(const os::Variant& aValue) noexcept { return krIsIntegerKind(aValue.Type()); }
// Whether the value is numerically zero.
bool krVarIsZero(const os::Variant& aValue);
// Byte arrays as their bytes, anything else as its text in the process's ANSI code page; the left
// bytes first.
os::Variant ConcatBinaryValues(const os::Variant& aLeft, const os::Variant& aRight);

}  // namespace kr
