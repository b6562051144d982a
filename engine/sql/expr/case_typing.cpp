/*
 * Works out the common result type of a list of SQL expressions and decides whether two SQL values
 * are equal. CASE typing folds the types from left to right: krCaseResultType passes its running
 * type and the next one to krCombineResultTypes, which looks numeric pairs up in a table and hands
 * other pairs to CombineOther. COALESCE typing folds type, size and decimals in a loop of its own,
 * without that table. In both folds the order of the arguments can change the outcome.
 */
#include "engine/sql/expr/case_typing.h"

#include <algorithm>

#include "engine/sql/expr/arithmetic.h"
#include "engine/sql/expr/value_rules.h"
#include "engine/sql/expr/variant_arithmetic.h"
#include "engine/sql/tree/sql_node.h"

namespace kr {

namespace {

// Numeric types in the order of the table's rows and columns.
constexpr TkrFieldType kNumeric[] = {krtByte,     krtWord16,   krtWord32,  krtInt8,   krtInt16,
                                     krtInt32,    krtInt64,    krtAutoInc, krtSingle, krtDouble,
                                     krtExtended, krtCurrency, krtRecRev,  krtBCD,    krtFmtBCD};
// Must equal the number of entries in kNumeric: it bounds the search and sizes both sides of the
// table.
constexpr int kNumericCount = 15;

// The position serves as row and as column of kNumericTable; -1 tells krCombineResultTypes that
// the type is not numeric.
int NumericIndex(TkrFieldType aType) noexcept {
    for (int i = 0; i < kNumericCount; ++i)
        if (kNumeric[i] == aType) return i;
    return -1;
}

// Row: current type, column: added type; entries index kNumeric.
enum : uint8_t { By, W16, W32, I8, I16, I32, I64, AI, Sg, Db, Ex, Cu, RR, BC, FB };
// The enumerators must keep the order of kNumeric, since a cell is used as an index into it. Int8
// then Byte reads row 3, column 0 and gives Int32, while Byte then Int8 reads row 0, column 3 and
// gives Int16. No cell holds By or AI, so two AutoInc results become Word32. A row left short
// would still compile, its tail filled with 0, which is By.
constexpr uint8_t kNumericTable[kNumericCount][kNumericCount] = {
    /* Byte     */ {W16, W16, W32, I16, I16, I32, I64, W32, Sg, Db, Ex, Cu, RR, BC, FB},
    /* Word16   */ {W16, W16, W32, I32, I32, I32, I64, W32, Sg, Db, Ex, Cu, RR, BC, FB},
    /* Word32   */ {W32, W32, W32, I64, I64, I64, I64, W32, Sg, Db, Ex, Cu, RR, BC, FB},
    /* Int8     */ {I32, I32, I64, I8, I16, I32, I64, I64, Sg, Db, Ex, Cu, RR, BC, FB},
    /* Int16    */ {I32, I32, I64, I16, I16, I32, I64, I64, Sg, Db, Ex, Cu, RR, BC, FB},
    /* Int32    */ {I32, I32, I64, I32, I32, I32, I64, I64, Sg, Db, Ex, Cu, RR, BC, FB},
    /* Int64    */ {I64, I64, I64, I64, I64, I64, I64, I64, Db, Db, Ex, Cu, RR, BC, FB},
    /* AutoInc  */ {W32, W32, W32, I64, I64, I64, I64, W32, Db, Db, Ex, Cu, RR, BC, FB},
    /* Single   */ {Sg, Sg, Sg, Sg, Sg, Sg, Sg, Sg, Sg, Db, Ex, Cu, RR, Db, Db},
    /* Double   */ {Db, Db, Db, Db, Db, Db, Db, Db, Db, Db, Ex, Cu, RR, Db, Db},
    /* Extended */ {Ex, Ex, Ex, Ex, Ex, Ex, Ex, Ex, Ex, Ex, Ex, Cu, RR, Ex, Ex},
    /* Currency */ {Cu, Cu, Cu, Cu, Cu, Cu, Cu, Cu, Cu, Cu, Cu, Cu, RR, BC, FB},
    /* RecRev   */ {W32, W32, W32, I64, I64, I64, I64, I64, Sg, Db, Ex, Cu, RR, BC, FB},
    /* BCD      */ {BC, BC, BC, BC, BC, BC, BC, BC, Db, Db, Ex, BC, RR, BC, FB},
    /* FmtBCD   */ {FB, FB, FB, FB, FB, FB, FB, FB, FB, FB, FB, FB, RR, FB, FB},
};

struct TkrTypeAddition {
    TkrFieldType Added;
    TkrFieldType Result;
};

// Memo types are excluded, so the cases that take them test for them separately.
constexpr bool IsPlainText(TkrFieldType a) noexcept {
    return a == krtChar || a == krtWideChar || a == krtShortString || a == krtNullString ||
           a == krtWideString;
}

// The non-numeric rows of the table.
bool CombineOther(TkrFieldType aCurrent, TkrFieldType aAdded, TkrFieldType& aResult) noexcept {
    // Returns true so that it can end an && chain: aResult is written only once the tests before
    // it have passed.
    auto accept = [&](TkrFieldType aType) {
        aResult = aType;
        return true;
    };
    switch (aCurrent) {
        case krtBoolean:
        case krtWideChar:
        case krtDate:
        case krtTime:
        case krtDateTime:
        case krtByteArray:
        case krtGuid:
            return aAdded == aCurrent && accept(aAdded);
        case krtChar:
            return (IsPlainText(aAdded) || aAdded == krtBlobMemo || aAdded == krtBlobWideMemo) &&
                   accept(aAdded);
        // One-way: DateTime then Interval is refused by the case above, which takes only its own
        // type.
        case krtInterval:
            if (aAdded == krtDateTime || aAdded == krtInterval) return accept(krtInterval);
            return false;
        case krtBlob:
            return (aAdded == krtBlob || aAdded == krtBlobGraphic) && accept(aAdded);
        case krtBlobGraphic:
            return (aAdded == krtBlob || aAdded == krtBlobGraphic) && accept(krtBlobGraphic);
        // Plain text, WideString included, is absorbed into the memo; only a following wide memo
        // widens it.
        case krtBlobMemo:
            if (IsPlainText(aAdded) || aAdded == krtBlobMemo) return accept(krtBlobMemo);
            return aAdded == krtBlobWideMemo && accept(krtBlobWideMemo);
        // Single characters are absorbed, while a longer text type or a memo replaces the current
        // type.
        case krtShortString:
            if (aAdded == krtChar || aAdded == krtWideChar) return accept(krtShortString);
            return (IsPlainText(aAdded) || aAdded == krtBlobMemo || aAdded == krtBlobWideMemo) &&
                   accept(aAdded);
        case krtNullString:
            if (aAdded == krtChar || aAdded == krtWideChar || aAdded == krtShortString)
                return accept(krtNullString);
            return (IsPlainText(aAdded) || aAdded == krtBlobMemo || aAdded == krtBlobWideMemo) &&
                   accept(aAdded);
        case krtWideString:
            if (IsPlainText(aAdded)) return accept(krtWideString);
            return (aAdded == krtBlobMemo || aAdded == krtBlobWideMemo) && accept(krtBlobWideMemo);
        case krtBlobWideMemo:
            return (IsPlainText(aAdded) || aAdded == krtBlobMemo || aAdded == krtBlobWideMemo) &&
                   accept(krtBlobWideMemo);
        default:
            return false;
    }
}

}  // namespace

// On false aResult is left untouched. aCurrent is taken by value, so a caller may pass the same
// variable as current type and as result, as krCaseResultType does.
bool krCombineResultTypes(TkrFieldType aCurrent, TkrFieldType aAdded, TkrFieldType& aResult) noexcept {
    const int row = NumericIndex(aCurrent);
    const int column = NumericIndex(aAdded);
    if (row >= 0 || column >= 0) {
        // One numeric and one non-numeric type never combine, in either order.
        if (row < 0 || column < 0) return false;
        aResult = kNumeric[kNumericTable[row][column]];
        return true;
    }
    return CombineOther(aCurrent, aAdded, aResult);
}

TkrFieldType krCaseResultType(const std::vector<TkrFieldType>& aResultTypes) {
    if (aResultTypes.empty()) return krtBoolean;
    TkrFieldType type = aResultTypes.front();
    // A single result keeps its type unchanged: one Byte stays Byte. Each later type meets the
    // type reached so far, so Char, WideChar, Char fails at the third, where WideChar meets Char.
    for (size_t i = 1; i < aResultTypes.size(); ++i) {
        if (!krCombineResultTypes(type, aResultTypes[i], type))
            throw EkrInternalSQLException(u"Error: Type mismatch between cases in CASE statement");
    }
    return type;
}

TkrSqlTypeShape krCoalesceShape(const std::vector<TkrSqlTypeShape>& aArguments, bool aStrictTypes) {
    if (aArguments.empty()) return {};
    TkrSqlTypeShape shape = aArguments.front();
    for (size_t i = 1; i < aArguments.size(); ++i) {
        const TkrSqlTypeShape& arg = aArguments[i];
        // When the common type differs from the current one, the argument's own type is taken
        // over, not the common type. Under strict types its size and decimals come along;
        // otherwise they are merged below.
        if (CommonFieldType(shape.Type, arg.Type) != shape.Type) {
            shape.Type = arg.Type;
            if (aStrictTypes) {
                shape.Decimals = arg.Decimals;
                shape.Size = arg.Size;
            }
        }
        if (!aStrictTypes) {
            // Runs after the type change, so shape.Type may already be the argument's. Character
            // data with 0 decimals resets the merged decimals to 0 instead of keeping the larger
            // count.
            if ((IsCharacterType(arg.Type) && arg.Decimals == 0) ||
                (IsCharacterType(shape.Type) && shape.Decimals == 0))
                shape.Decimals = 0;
            else
                shape.Decimals = std::max(shape.Decimals, arg.Decimals);
            shape.Size = std::max(shape.Size, arg.Size);
        }
        // Covers a number that the common type check left in place: a following text or blob still
        // replaces it.
        if (IsNumberType(shape.Type) && IsCharacterOrBlobType(arg.Type)) shape.Type = arg.Type;
    }
    return shape;
}

bool krSqlValuesEqual(const os::Variant& aLeft, const os::Variant& aRight) {
    // Comes first so that NULL against NULL is decided here and never reaches the comparison.
    if (aLeft.IsEmptyOrNull() || aRight.IsEmptyOrNull()) return false;
    // Two integers (no unsigned 64-bit one among them) are equal by value, as the comparison finds them.
    if (krVarIsInteger(aLeft) && krVarIsInteger(aRight)) return aLeft.AsInt64() == aRight.AsInt64();
    try {
        return krCompareVariants(aLeft, aRight, 0, 0) == krCmpEqual;
    } catch (const os::Exception&) {
        return false;  // an unconvertible pair is unequal
    }
}

// Keeps the written order, which the type folds depend on. The pointers are dereferenced, so none
// may be null.
std::vector<TkrSqlSimpleExpression*> krTypedOperands(std::vector<TkrSqlSimpleExpression*> aOperands) {
    std::vector<TkrSqlSimpleExpression*> typed;
    for (TkrSqlSimpleExpression* operand : aOperands)
        if (!operand->IsNullLiteral()) typed.push_back(operand);
    // Falling back to the full list means a non-empty input never yields an empty one.
    return typed.empty() ? aOperands : typed;
}

}  // namespace kr
