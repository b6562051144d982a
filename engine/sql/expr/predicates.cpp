/*
 * Evaluates SQL predicates (comparison, BETWEEN, IN, IS, LIKE, SIMILAR TO) and the factor that
 * wraps a condition in parentheses. A row is answered through AsTriState or GetValue, which first
 * settle types, locales and padding and then give TRUE, FALSE or UNKNOWN, a NULL tested value
 * being UNKNOWN except under IS. Comparison, BETWEEN, IN and LIKE also find out whether the column
 * can be read straight from its record and keep that choice in the node, next to prepared bounds,
 * list items and patterns. All of this is derived from the operands and their binding, so code
 * that changes either must reset it. A second group of methods evaluates no rows but describes the
 * predicate to callers looking for filters, relations or correlations on a table.
 */
#include "engine/sql/expr/predicates.h"

#include <algorithm>
#include <cstring>
#include <functional>

#include "engine/dictionary/value_conversion.h"
#include "engine/foundation/assertions.h"
#include "engine/sql/expr/direct_column.h"
#include "engine/sql/expr/factors.h"
#include "engine/sql/expr/literals.h"
#include "engine/sql/expr/parameters.h"
#include "engine/sql/expr/regular_expression.h"
#include "engine/sql/expr/scalar_functions.h"
#include "engine/sql/expr/variant_arithmetic.h"
#include "engine/sql/parser/token_list.h"
#include "engine/sql/proxy/sql_field_proxy.h"
#include "engine/sql/proxy/sql_table_proxy.h"
#include "engine/sql/tree/psm_stream.h"

namespace kr {

namespace {

constexpr std::u16string_view kUnit = u"predicates";

// Copies an optional operand: a missing one stays missing, and a copy gets aParent as its parent,
// so it belongs to the new tree rather than to the source's.
template <class Node>
std::unique_ptr<Node> CloneOpt(const std::unique_ptr<Node>& aSource, TkrSqlNode* aParent) {
    return aSource ? CloneNodeAs(*aSource, aParent) : nullptr;
}

// Operands are null between construction and SetOperands or loading. Going through here turns use
// of such a node into an assertion failure instead of a null dereference.
TkrSqlSimpleExpression& Need(const std::unique_ptr<TkrSqlSimpleExpression>& aExpr) {
    if (!aExpr) krAssertionFailure(kUnit, __LINE__);
    return *aExpr;
}

// The text without the characters up to blank at both ends.
std::u16string_view TrimmedControls(std::u16string_view aText) {
    // Returns a view into aText, not a copy. For a tab, a blank, "ab" and a blank, first stops at
    // 2 and last at 4, leaving "ab"; a text of blanks alone makes both meet and gives an empty
    // view.
    size_t first = 0, last = aText.size();
    while (first < last && aText[first] <= u' ') ++first;
    while (last > first && aText[last - 1] <= u' ') --last;
    return aText.substr(first, last - first);
}

// Whether a column expression names aTableName (an unqualified column counts) and its column name.
bool ColumnOf(const TkrSqlSimpleExpression* aExpr, std::u16string_view aTableName, std::u16string& aColumn) {
    // Goes by names alone and needs no context or binding. aColumn is written on success only, so
    // callers can try the other side of a comparison with the same variable.
    std::u16string_view table, column;
    if (aExpr == nullptr || !aExpr->IsColumn(table, column)) return false;
    if (!table.empty() && !SameTextAscii(table, aTableName)) return false;
    aColumn = column;
    return true;
}

// Whether aExpr is a field of aTable (a plain column bound to that proxy); aColumn receives its name.
bool FieldOf(TkrSqlContext* aContext, const TkrSqlSimpleExpression* aExpr, const TkrSqlTableProxy& aTable,
             std::u16string* aColumn = nullptr) {
    // Unlike ColumnOf this resolves the reference through the context, so an alias or an
    // unqualified name counts when it really leads to aTable. The name handed back is the field's
    // own, not the spelling in the statement.
    TkrSqlFieldRef* reference = aExpr != nullptr ? aExpr->PlainReference() : nullptr;
    TkrSqlFieldProxy* field = nullptr;
    bool sameCase = false;
    if (reference == nullptr || !reference->IsFieldFrom(aContext, aTable, field, sameCase, false, false))
        return false;
    if (aColumn != nullptr) *aColumn = field->Name();
    return true;
}

// Whether aExpr is a plain column named after aTable: unqualified, or qualified with the table's alias
// (with its name when it has none), and a field of the table has its name.
bool NamedColumnOf(const TkrSqlSimpleExpression* aExpr, const TkrSqlTableProxy& aTable,
                   std::u16string& aColumn) {
    // An alias replaces the table's name here: for a table with an alias, a column qualified with
    // the original name is not accepted. The field lookup keeps an unqualified column of some
    // other table from matching.
    std::u16string_view table, column;
    if (aExpr == nullptr || !aExpr->IsColumn(table, column) || aTable.FieldByName(column) == nullptr)
        return false;
    if (!table.empty() && !SameTextAscii(table, aTable.Alias().empty() ? aTable.Name() : aTable.Alias()))
        return false;
    aColumn = column;
    return true;
}

bool IsPlainColumn(const TkrSqlSimpleExpression* aExpr) {
    std::u16string_view table, column;
    return aExpr != nullptr && aExpr->IsColumn(table, column);
}

// Whether aExpr is a plain column whose qualifier is aTableName (two empty names are equal).
bool QualifiedColumnOf(const TkrSqlSimpleExpression* aExpr, std::u16string_view aTableName) {
    // An unqualified column has an empty qualifier and therefore does not match a named table,
    // which makes this test stricter than ColumnOf.
    std::u16string_view table, column;
    return aExpr != nullptr && aExpr->IsColumn(table, column) && SameTextAscii(table, aTableName);
}

bool IsLiteralOrParameter(const TkrSqlSimpleExpression* aExpr) {
    return aExpr != nullptr && (aExpr->IsLiteral() || aExpr->IsParameter());
}

// A simple expression of one term holding one literal factor.
std::unique_ptr<TkrSqlSimpleExpression> LiteralExpression(
    TkrSqlNode* aParent, const std::function<std::unique_ptr<TkrSqlLiteral>(TkrSqlNode*)>& aMake) {
    // Built from the outside in because each node takes its parent's address when it is made.
    // Moving the owning pointers into the parents afterwards leaves those addresses unchanged.
    auto expression = std::make_unique<TkrSqlSimpleExpression>(aParent);
    auto term = std::make_unique<TkrSqlTerm>(expression.get());
    auto factor = std::make_unique<TkrSqlFacLit>(term.get());
    factor->SetLiteral(aMake(factor.get()));
    term->AddFactor(std::move(factor));
    expression->AddTerm(std::move(term));
    return expression;
}

std::unique_ptr<TkrSqlLiteral> MakeBoolean(TkrSqlNode* aParent, bool aValue) {
    auto literal = std::make_unique<TkrSqlBooleanLiteral>(aParent);
    literal->FValue = os::Variant(aValue);
    return literal;
}

bool SameOpt(const TkrSqlNode* a, const TkrSqlNode* b) { return TkrSqlNode::NodesIdentical(a, b); }

void TraverseOpt(TkrSqlNode* aNode, const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) {
    if (aNode != nullptr) aNode->Traverse(aCallback, aUserData, aIncludeNested);
}

// The type rule of LIKE and SIMILAR: the pattern is matched to the value's character type (NullString
// for BLOB values); another type is refused with the operator's name.
void CheckPatternTypes(TkrSqlContext* aContext, TkrSqlSimpleExpression& aValue,
                       TkrSqlSimpleExpression& aPattern, std::u16string_view aOperator,
                       const TkrSqlNode& aNode) {
    const TkrFieldType type = aValue.GetType(aContext);
    switch (type) {
        case krtChar:
        case krtWideChar:
        case krtShortString:
        case krtNullString:
        case krtWideString:
            aPattern.MatchType(aContext, type);
            break;
        case krtBlob:
        case krtBlobMemo:
        case krtBlobGraphic:
        case krtBlobWideMemo:
            aPattern.MatchType(aContext, krtNullString);
            break;
        // A type outside both groups is refused while types are checked, before any text is
        // searched. The message names the operator passed in, LIKE or SIMILAR, and the type
        // through its entry in krFieldTypeNames.
        default:
            aNode.RaiseStatementError(u"The " + std::u16string(aOperator) +
                                      u" operator cannot be applied to columns of type " +
                                      std::u16string(krFieldTypeNames[static_cast<size_t>(type)]));
    }
}

// The string form of a value, seen in the value itself when it holds a UTF-16 text, else made in
// aScratch (the caller's buffer, valid until its next use).
std::u16string_view TextOf(const os::Variant& aValue, std::u16string& aScratch) {
    // The view points either into aValue or into aScratch, so both must outlive it. Two texts
    // needed at the same time need two scratch buffers, as in CompilePattern.
    if (aValue.Type() == os::varUString || aValue.Type() == os::varOleStr) return aValue.StringRef();
    aScratch = aValue.AsString();
    return aScratch;
}

// The text of a value that LIKE and SIMILAR search (TextOf); a padded value without its surrounding
// controls and blanks unless that leaves nothing. A binary value is a type mismatch.
std::u16string_view PaddedSearch(std::u16string_view aText, bool aPadded) {
    // A padded "ab   " is searched as "ab", but a value of blanks alone is searched as it stands,
    // so a pattern of blanks can still find it.
    if (aPadded) {
        const std::u16string_view trimmed = TrimmedControls(aText);
        if (!trimmed.empty()) return trimmed;
    }
    return aText;
}

std::u16string_view SearchedText(const os::Variant& aValue, bool aPadded, std::u16string& aScratch) {
    // Bytes have no text to search, so this ends the evaluation with an error rather than an
    // UNKNOWN answer.
    if (aValue.IsByteArray()) throw EkrInternalSQLException(u"Type mismatch");
    return PaddedSearch(TextOf(aValue, aScratch), aPadded);
}

// The relational operator on two values: signed integers of any width compare by value directly,
// everything else as comparisons do (CompareFieldValues).
// The integer kinds whose every value fits a signed 64-bit one (the ordinals without Boolean and UInt64).
bool IsSignedInteger(const os::Variant& aValue) noexcept { return krVarIsInteger(aValue); }

// The six operators that order values.
bool IsOrderingOp(TkrSqlRelOp aOp) noexcept {
    // Guards the integer shortcuts: CompareIntegers knows these six operators alone, and the
    // others, such as roBeginsWith, have to go through CompareFieldValues.
    return aOp == roEQ || aOp == roNE || aOp == roL || aOp == roLE || aOp == roG || aOp == roGE;
}

// One of the six ordering operators on two integers.
bool CompareIntegers(TkrSqlRelOp aOp, int64_t aLeft, int64_t aRight) noexcept {
    switch (aOp) {
        case roEQ:
            return aLeft == aRight;
        case roNE:
            return aLeft != aRight;
        case roL:
            return aLeft < aRight;
        case roLE:
            return aLeft <= aRight;
        case roG:
            return aLeft > aRight;
        // Stands for roGE. That holds because callers let only the operators of IsOrderingOp
        // through; another operator would be answered as >= without notice.
        default:
            return aLeft >= aRight;
    }
}

// The answer over the stored number of a direct column (krDirectSourceField): UNKNOWN for NULL, else
// aFloatTest of a Single or Double or aIntegerTest of an integer.
template <class FloatTest, class IntegerTest>
TkrSqlTriStateBool StoredNumberAnswer(const TkrSqlFieldProxy& aField, TkrFieldType aType, bool aFloat,
                                      FloatTest aFloatTest, IntegerTest aIntegerTest) noexcept {
    // A missing pointer means the field is NULL in the current record, so NULL is decided before
    // any bytes are loaded. The tests are templates, which lets the lambdas of DirectAnswer be
    // inlined into a path that runs per row.
    const uint8_t* stored = aField.StoredBytes();
    if (stored == nullptr) return tsbUnknown;
    bool answer = false;
    if (aFloat) {
        double value = 0;
        krLoadDirectFloat(aType, stored, value);
        answer = aFloatTest(value);
    } else {
        int64_t value = 0;
        krLoadDirectInteger(aType, stored, value);
        answer = aIntegerTest(value);
    }
    return answer ? tsbTrue : tsbFalse;
}

bool CompareValues(TkrSqlRelOp aOp, const os::Variant& aLeft, const os::Variant& aRight,
                   const TkrLocaleDescriptor* aLeftDesc, const TkrLocaleDescriptor* aRightDesc, bool aPadLeft,
                   bool aPadRight) {
    // Both sides have to be integers. An integer against a Double or a text takes the general
    // comparison, where locale and padding also count.
    if (IsSignedInteger(aLeft) && IsSignedInteger(aRight) && IsOrderingOp(aOp))
        return CompareIntegers(aOp, aLeft.AsInt64(), aRight.AsInt64());
    return CompareFieldValues(aOp, aLeft, aRight, aLeftDesc, aRightDesc, aPadLeft, aPadRight, false);
}

}  // namespace

// Function and condition factors are not tested themselves. For a condition, the traversal goes on
// into its content anyway, while testing it would start a second walk, since TkrSqlFacCond answers
// these questions through this very function. After a hit the walk runs on to its end but calls
// aTest no more.
bool krAnyFactorUnder(TkrSqlNode& aRoot, const std::function<bool(TkrSqlFac&)>& aTest) {
    bool found = false;
    aRoot.Traverse(
        [&](TkrSqlNode& aNode, void*) {
            if (!found && aNode.Is<TkrSqlFac>() && !aNode.Is<TkrSqlFacFunc>() && !aNode.Is<TkrSqlFacCond>())
                found = aTest(static_cast<TkrSqlFac&>(aNode));
        },
        nullptr, false);
    return found;
}

// --- TkrSqlFacCond
// ------------------------------------------------------------------------------------------

TkrSqlFacCond::~TkrSqlFacCond() { Clear(); }

// A condition in parentheses has the type of what is inside: Boolean for a comparison, but any
// type for a lone expression such as (a + 1).
void TkrSqlFacCond::CheckType(TkrSqlContext* aContext) { SetCheckedType(FCondExp->GetType(aContext)); }

TkrSqlCPContains* TkrSqlFacCond::GetContainsPrimary() {
    return FCondExp != nullptr ? FCondExp->GetContainsPrimary() : nullptr;
}

void TkrSqlFacCond::MatchType(TkrSqlContext* aContext, TkrFieldType aExpectedType) {
    FCondExp->MatchType(aContext, aExpectedType);
}

bool TkrSqlFacCond::Simplify(TkrSqlContext* aContext) { return FCondExp->Simplify(aContext); }

const TkrLocaleDescriptor* TkrSqlFacCond::GetLocaleDesc(TkrSqlContext* aContext) {
    return FCondExp->GetLocaleDesc(aContext);
}

int32_t TkrSqlFacCond::GetSize(TkrSqlContext* aContext) { return FCondExp->GetSize(aContext); }
int32_t TkrSqlFacCond::GetDecimals(TkrSqlContext* aContext) { return FCondExp->GetDecimals(aContext); }
std::u16string TkrSqlFacCond::GetTitle(bool aQualified) const { return FCondExp->GetTitle(aQualified); }

// The minus applies to the finished value of the condition, after the predicates below have been
// evaluated.
os::Variant TkrSqlFacCond::GetValue(TkrSqlContext* aContext) {
    if (!FUnaryMinus) return FCondExp->GetValue(aContext);
    return ApplyUnaryMinus(FCondExp->GetValue(aContext));
}

// Evaluates into the caller's variant, so a caller that keeps one for many rows needs no new
// variant per row.
void TkrSqlFacCond::GetValueInto(TkrSqlContext* aContext, os::Variant& aValue) {
    FCondExp->GetValueInto(aContext, aValue);
    ApplyUnaryMinusTo(aValue);
}

// Asks the predicates below, not the factors, because each kind of predicate knows its own
// operands. The cast is needed since Traverse is not const; the callback changes nothing.
bool TkrSqlFacCond::RefersTo(std::u16string_view aTableName) const {
    bool refers = false;
    const_cast<TkrSqlCondExp&>(*FCondExp).Traverse(
        [&](TkrSqlNode& aNode, void*) {
            if (aNode.Is<TkrSqlCP>() && static_cast<TkrSqlCP&>(aNode).RefersTo(aTableName)) refers = true;
        },
        nullptr, false);
    return refers;
}

bool TkrSqlFacCond::RefersTo2(std::u16string_view aTableName, std::u16string_view aColumnName) const {
    return krAnyFactorUnder(*FCondExp, [&](TkrSqlFac& f) { return f.RefersTo2(aTableName, aColumnName); });
}

bool TkrSqlFacCond::RefersToContextVars(TkrSqlContext* aContext) {
    return krAnyFactorUnder(*FCondExp, [&](TkrSqlFac& f) { return f.RefersToContextVars(aContext); });
}

bool TkrSqlFacCond::IsCorrelatedSubquery(TkrSqlContext* aContext) {
    return krAnyFactorUnder(*FCondExp, [&](TkrSqlFac& f) { return f.IsCorrelatedSubquery(aContext); });
}

// True when no factor below objects, so a condition that names no column at all also counts as
// qualified.
bool TkrSqlFacCond::AllColumnReferencesQualified(std::u16string_view aAliasName) const {
    return !krAnyFactorUnder(*FCondExp,
                             [&](TkrSqlFac& f) { return !f.AllColumnReferencesQualified(aAliasName); });
}

bool TkrSqlFacCond::IsDeterministic(TkrSqlContext* aContext, bool aWithinRow) {
    bool deterministic = true;
    FCondExp->Traverse(
        [&](TkrSqlNode& aNode, void*) {
            // Keeps the first negative result: without this return a later deterministic factor
            // would set the answer back to true.
            if (!deterministic) return;
            // A nested query (EXISTS, IN) may answer differently each time; a routine answers for
            // itself through the column reference that calls it.
            if (aNode.Is<TkrSqlRootNode>() && !aNode.Is<TkrSqlAbstractFunc>())
                deterministic = false;
            else if (aNode.Is<TkrSqlFac>())
                deterministic = static_cast<TkrSqlFac&>(aNode).IsDeterministic(aContext, aWithinRow);
        },
        nullptr, true);
    return deterministic;
}

// Both parts are needed: the base lets go of what the factor holds, the condition of what its
// predicates have kept about their fields.
void TkrSqlFacCond::Unbind() {
    TkrSqlFac::Unbind();
    FCondExp->Unbind();
}

// The class is tested before the cast, and the condition is cloned with this factor as its parent,
// so source and copy share no nodes.
void TkrSqlFacCond::Assign(const TkrSqlNode& aSource) {
    if (!aSource.Is<TkrSqlFacCond>()) RaiseNotCompatible(aSource);
    const auto& source = static_cast<const TkrSqlFacCond&>(aSource);
    AssignFactorBase(source);
    FCondExp = CloneOpt(source.FCondExp, this);
}

bool TkrSqlFacCond::Equals(const TkrSqlNode& aNode) const {
    if (!aNode.Is<TkrSqlFacCond>()) return false;
    const auto& other = static_cast<const TkrSqlFacCond&>(aNode);
    return SameFactorBase(other) && SameOpt(FCondExp.get(), other.FCondExp.get());
}

// Reads in the order in which SaveToStream writes, base data first and then the condition. A
// change to one has to be made in the other, or stored trees no longer load.
void TkrSqlFacCond::LoadFromStream(TkrSqlPSMReader& aStream) {
    TkrSqlFac::LoadFromStream(aStream);
    FCondExp = aStream.ReadNodeAs<TkrSqlCondExp>(this);
}

void TkrSqlFacCond::SaveToStream(TkrSqlPSMWriter& aStream) const {
    TkrSqlFac::SaveToStream(aStream);
    aStream.WriteNode(*FCondExp);
}

// The parentheses keep the condition together: a + b inside a product would otherwise read as a
// different expression.
std::u16string TkrSqlFacCond::ToString() const {
    return TkrSqlFac::ToString() + u"(" + FCondExp->ToString() + u")";
}

// Visits the node before its content. With a callback that stops looking after the first hit, the
// outer node is therefore seen first.
void TkrSqlFacCond::Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) {
    aCallback(*this, aUserData);
    TraverseOpt(FCondExp.get(), aCallback, aUserData, aIncludeNested);
}

// --- TkrSqlCPSimple
// -----------------------------------------------------------------------------------------

TkrSqlCPSimple::TkrSqlCPSimple(TkrSqlNode* aParent) : TkrSqlCP(aParent) {}

TkrSqlCPSimple::~TkrSqlCPSimple() = default;

// Types, locales and the direct route belong to the old operands, so both flags are cleared.
// FDirectField may still hold its old pointer: AsTriState looks at it only together with
// FDirectKnown, and AnswerOfValues clears it before deciding anew.
void TkrSqlCPSimple::SetOperands(std::unique_ptr<TkrSqlSimpleExpression> aLeft,
                                 std::unique_ptr<TkrSqlSimpleExpression> aRight) {
    FSimpleExp1 = std::move(aLeft);
    FSimpleExp2 = std::move(aRight);
    TypeChecked = false;
    FDirectKnown = false;
}

// Finds a place in the statement for the error message, from precise to coarse: the operator's
// token, the location of the enclosing factor, then that of its term. With none of them the result
// is empty and the message goes without a location.
std::u16string TkrSqlCPSimple::RelopLoc() const {
    const TTokenRecord* token = FRelOpTok;
    if (token == nullptr) {
        if (TkrSqlCondFactor* factor = OwningFactor()) {
            token = factor->FLocation;
            if (token == nullptr && factor->Parent() != nullptr && factor->Parent()->Is<TkrSqlCondTerm>())
                token = static_cast<TkrSqlCondTerm*>(factor->Parent())->FLocation;
        }
    }
    return token != nullptr ? TokenRecLocation(token) : std::u16string();
}

// Settles per statement what the comparison of each row needs: matching types, both locales and
// both padding flags. It ends by setting TypeChecked, so an exception on the way leaves the node
// unchecked and the next use tries again.
void TkrSqlCPSimple::CheckPredicateTypes(TkrSqlContext* aContext) {
    TkrSqlSimpleExpression& left = Need(FSimpleExp1);
    const TkrFieldType expected = left.GetType(aContext);
    if (FRelOp != roNone && FSimpleExp2) {
        // The left side leads: the right side is matched to its type before its own type is asked
        // for, so the check below sees the type after matching.
        FSimpleExp2->MatchType(aContext, expected);
        // The message, with its location and text, only when the types do not go together.
        const TkrFieldType right = FSimpleExp2->GetType(aContext);
        if (!ComparableTypes(expected, right))
            CheckComparableTypes(expected, right, RelopLoc() + u" [" + ToString() + u"]");
    }
    FLocale1 = left.GetLocaleDesc(aContext);
    FLocale2 = FSimpleExp2 ? FSimpleExp2->GetLocaleDesc(aContext) : nullptr;
    if (FSimpleExp2 && !CanCompareLocaleDescs(FLocale1, FLocale2))
        throw EkrInternalSQLException(u"Incompatible locales in expression:" + ToString());
    // A nonzero GetDecimals serves as the padding flag here. A literal has no padding rule of its
    // own and takes over the other side's: a padded column against 'ab' sets FPad1 and then FPad2
    // as well, so both sides are compared under one rule.
    FPad1 = left.GetDecimals(aContext) != 0;
    FPad2 = FSimpleExp2 && FSimpleExp2->GetDecimals(aContext) != 0;
    if (left.IsLiteral())
        FPad1 = FPad2;
    else if (FSimpleExp2 && FSimpleExp2->IsLiteral())
        FPad2 = FPad1;
    TypeChecked = true;
}

// The relations below are of a plain column, which is compared with its own case (a column under UPPER
// or LOWER is no relation here).
bool TkrSqlCPSimple::IsRelationTo(TkrSqlContext*, std::u16string_view aTableName, std::u16string& aField,
                                  TkrSqlRelOp& aOp, TkrSqlNode*& aArg, bool& aSameCase, bool& aIsNullTest) {
    // The outputs start out as "no relation", and both sides are then tried. With the column on
    // the left the operator is passed on as it is and the argument is the right side, still owned
    // by this node.
    aIsNullTest = false;
    aArg = nullptr;
    if (FRelOp == roNone || !FSimpleExp2) return false;
    if (ColumnOf(FSimpleExp1.get(), aTableName, aField)) {
        aArg = FSimpleExp2.get();
        aOp = FRelOp;
        aSameCase = true;
        return true;
    }
    // With the column on the right the operator is turned round, so the relation reads from the
    // column: 5 < a is reported as a > 5. An operator that has no mirrored form comes back as
    // roNone, and then there is no relation.
    if (ColumnOf(FSimpleExp2.get(), aTableName, aField)) {
        aArg = FSimpleExp1.get();
        aOp = MirroredRelOp(FRelOp);
        aSameCase = true;
        return aOp != roNone;
    }
    return false;
}

// A lone CONTAINS is passed up. Below a comparison operator it is refused on either side, because
// its result cannot be compared.
TkrSqlCPContains* TkrSqlCPSimple::GetContainsPrimary() {
    TkrSqlCPContains* contains = FSimpleExp1 != nullptr ? FSimpleExp1->GetContainsPrimary() : nullptr;
    if (FRelOp == roNone) return contains;
    if (contains != nullptr || (FSimpleExp2 != nullptr && FSimpleExp2->GetContainsPrimary() != nullptr))
        throw EkrInternalSQLException(
            u"Comparing the result of a CONTAINS phrases is currently not supported");
    return nullptr;
}

// Without an operator the expected type goes to the expression itself. With one the result is
// Boolean, so the sides are matched to each other and an expected type other than krtBoolean is a
// mismatch.
void TkrSqlCPSimple::MatchPredicateType(TkrSqlContext* aContext, TkrFieldType aExpectedType) {
    if (FRelOp == roNone) {
        Need(FSimpleExp1).MatchType(aContext, aExpectedType);
        return;
    }
    if (!FSimpleExp2) return;
    FSimpleExp2->MatchType(aContext, Need(FSimpleExp1).GetType(aContext));
    if (aExpectedType != krtBoolean) RaiseTypeMismatch(u"");
}

// A Boolean result has no locale; a lone expression passes on its own.
const TkrLocaleDescriptor* TkrSqlCPSimple::GetLocaleDesc(TkrSqlContext* aContext) {
    return FRelOp == roNone ? Need(FSimpleExp1).GetLocaleDesc(aContext) : nullptr;
}

std::u16string TkrSqlCPSimple::GetTitle(bool aQualified) const {
    return FRelOp != roNone ? u"COND" : Need(FSimpleExp1).GetTitle(aQualified);
}

// A comparison is answered in three-valued logic and converted, UNKNOWN included. A lone
// expression returns its value unchanged, whatever its type.
os::Variant TkrSqlCPSimple::GetValue(TkrSqlContext* aContext) {
    if (FRelOp != roNone) return TriStateToVariant(AsTriState(aContext));
    EnsureTypesChecked(aContext);
    return Need(FSimpleExp1).GetValue(aContext);
}

void TkrSqlCPSimple::GetValueInto(TkrSqlContext* aContext, os::Variant& aValue) {
    if (FRelOp != roNone) {
        aValue = TriStateToVariant(AsTriState(aContext));
        return;
    }
    EnsureTypesChecked(aContext);
    Need(FSimpleExp1).GetValueInto(aContext, aValue);
}

// The first row goes through the values, because the direct route is chosen from the values seen
// there. Later rows read the stored numbers as long as Unbind, Simplify or new operands have not
// cleared FDirectKnown.
TkrSqlTriStateBool TkrSqlCPSimple::AsTriState(TkrSqlContext* aContext) {
    EnsureTypesChecked(aContext);
    if (FDirectField != nullptr && FDirectKnown) return DirectAnswer();
    return AnswerOfValues(aContext);
}

// Repeats the rules of AnswerOfValues on the stored bytes, and both must agree or rows of one
// query would be judged differently. With two columns, a NULL in either one gives UNKNOWN.
TkrSqlTriStateBool TkrSqlCPSimple::DirectAnswer() const noexcept {
    if (FDirectRightField != nullptr) {
        const uint8_t* left = FDirectField->StoredBytes();
        const uint8_t* right = FDirectRightField->StoredBytes();
        if (left == nullptr || right == nullptr) return tsbUnknown;
        int64_t l = 0, r = 0;
        krLoadDirectInteger(FDirectType, left, l);
        krLoadDirectInteger(FDirectRightType, right, r);
        return CompareIntegers(FRelOp, l, r) ? tsbTrue : tsbFalse;
    }
    // The right side is a constant prepared earlier: FDirectDouble holds the finished test for
    // floating columns, FDirectRight the number for integer ones. For qty < 10, a stored 7 is
    // answered by CompareIntegers(roL, 7, 10).
    return StoredNumberAnswer(
        *FDirectField, FDirectType, FDirectFloat,
        [this](double l) { return krCompareDouble(FDirectDouble, l); },
        [this](int64_t l) { return CompareIntegers(FRelOp, l, FDirectRight); });
}

// Out of line, so that the direct answer of every row needs none of what the values need.
__attribute__((noinline)) TkrSqlTriStateBool TkrSqlCPSimple::AnswerOfValues(TkrSqlContext* aContext) {
    // Members serve as operands so that their variants are reused from row to row instead of being
    // made anew.
    os::Variant& left = FOperand;
    Need(FSimpleExp1).GetValueInto(aContext, left);
    // A lone expression used as a condition is its own answer, so NULL becomes UNKNOWN in the
    // conversion.
    if (FRelOp == roNone) return VariantToTriState(left);
    // A NULL on either side leaves every comparison UNKNOWN.
    if (left.IsNull() || !FSimpleExp2) return tsbUnknown;
    os::Variant& right = FRightOperand;
    FSimpleExp2->GetValueInto(aContext, right);
    if (right.IsNull()) return tsbUnknown;
    // Decided at the first row where both sides have a value. Rows with a NULL returned above, so
    // they leave the question open, and the types seen here are those of real values.
    if (!FDirectKnown) {
        FDirectKnown = true;
        FDirectField = nullptr;
        FDirectRightField = nullptr;
        const bool integers = IsSignedInteger(left) && IsSignedInteger(right) && IsOrderingOp(FRelOp);
        // The test is prepared from the right value of this row, so it may be used further on only
        // where that value is static. Preparing can fail, and then the values are compared as
        // usual.
        FDirectFloat = !integers && left.Type() == os::varDouble &&
                       krPrepareDoubleComparison(FRelOp, right, FDirectDouble);
        // Covers a.x = b.y: the right side changes with its record, so its field is remembered,
        // not its value.
        if (integers && FSimpleExp2->HasStaticValue(aContext) != hsvYes) {
            // Two integer columns: both read from their records.
            TkrSqlFieldProxy* leftField = krDirectSourceField(*FSimpleExp1, aContext);
            TkrSqlFieldProxy* rightField =
                leftField != nullptr ? krDirectSourceField(*FSimpleExp2, aContext) : nullptr;
            // Both columns must be stored as integers that can be loaded directly; if one is not,
            // neither field is set and the values remain in use.
            if (rightField != nullptr && krIsDirectIntegerType(leftField->GetType()) &&
                krIsDirectIntegerType(rightField->GetType())) {
                FDirectField = leftField;
                FDirectType = leftField->GetType();
                FDirectRightField = rightField;
                FDirectRightType = rightField->GetType();
            }
        } else if ((integers || FDirectFloat) && FSimpleExp2->HasStaticValue(aContext) == hsvYes) {
            FDirectField = krDirectSourceField(*FSimpleExp1, aContext);
            // The column's storage has to fit the kind of comparison chosen from the values:
            // integer storage for the integer route, other storage for the floating one. Otherwise
            // the stored bytes would be loaded as the wrong kind of number.
            if (FDirectField != nullptr && krIsDirectIntegerType(FDirectField->GetType()) != integers)
                FDirectField = nullptr;
            if (FDirectField != nullptr) {
                FDirectType = FDirectField->GetType();
                // Kept for the life of the binding, which the static right side allows.
                FDirectRight = integers ? right.AsInt64() : 0;
            }
        }
    }
    // Two integers order by value whatever their widths, as the variant comparison orders them.
    if (IsSignedInteger(left) && IsSignedInteger(right) && IsOrderingOp(FRelOp))
        return CompareIntegers(FRelOp, left.AsInt64(), right.AsInt64()) ? tsbTrue : tsbFalse;
    // Left for all other pairs: texts, dates, mixed numbers and operators such as roBeginsWith.
    // Neither value is NULL at this point.
    return CompareFieldValues(FRelOp, left, right, FLocale1, FLocale2, FPad1, FPad2, true) ? tsbTrue
                                                                                           : tsbFalse;
}

// With an operator the answer is Boolean by nature, so the operands need not be asked.
bool TkrSqlCPSimple::IsBoolean(TkrSqlContext* aContext) {
    return FRelOp != roNone || Need(FSimpleExp1).IsBoolean(aContext);
}

// Makes one change per call and reports it with true, so false means that nothing is left to
// simplify here.
bool TkrSqlCPSimple::Simplify(TkrSqlContext* aContext) {
    if (Need(FSimpleExp1).Simplify(aContext)) return true;
    if (FSimpleExp2 && FSimpleExp2->Simplify(aContext)) return true;
    TkrSqlCondFactor* factor = OwningFactor();
    // NOT b becomes b = FALSE, and the factor loses its NOT, without which the test would be
    // negated twice. A NULL b is UNKNOWN in both forms. Since the node now has a right operand,
    // types have to be checked again.
    if (FRelOp == roNone && factor != nullptr && factor->FUnaryNot) {
        FRelOp = roEQ;
        FSimpleExp2 = LiteralExpression(this, [](TkrSqlNode* p) { return MakeBoolean(p, false); });
        factor->FUnaryNot = false;
        TypeChecked = false;
        FDirectKnown = false;
        return true;
    }
    return false;
}

// The kept fields belong to the binding that ends here. They are dropped before the operands are
// unbound, so no later row can read through an old proxy.
void TkrSqlCPSimple::Unbind() {
    FDirectKnown = false;
    FDirectField = nullptr;
    FDirectRightField = nullptr;
    Need(FSimpleExp1).Unbind();
    if (FSimpleExp2) FSimpleExp2->Unbind();
}

bool TkrSqlCPSimple::RefersTo(std::u16string_view aTableName) const {
    return Need(FSimpleExp1).RefersTo(aTableName) || (FSimpleExp2 && FSimpleExp2->RefersTo(aTableName));
}

// A test by names: a column qualified with the table on one side, a literal or parameter on the
// other. An unqualified column does not count unless aTableName is empty.
bool TkrSqlCPSimple::IsConstantFilterOn(std::u16string_view aTableName) {
    if (FRelOp == roNone || !FSimpleExp2) return false;
    return (QualifiedColumnOf(FSimpleExp1.get(), aTableName) && IsLiteralOrParameter(FSimpleExp2.get())) ||
           (QualifiedColumnOf(FSimpleExp2.get(), aTableName) && IsLiteralOrParameter(FSimpleExp1.get()));
}

// Resolves the column through the context and lets more pass as the other side than the version by
// name: any expression that is deterministic. Once the left side is a field of the table, its
// partner alone decides and the mirrored case is not tried.
bool TkrSqlCPSimple::IsConstantFilterOn(TkrSqlContext* aContext, const TkrSqlTableProxy& aTable) {
    if (FRelOp == roNone || !FSimpleExp2) return false;
    if (FieldOf(aContext, FSimpleExp1.get(), aTable)) return FSimpleExp2->IsDeterministic(aContext, false);
    if (FieldOf(aContext, FSimpleExp2.get(), aTable)) return FSimpleExp1->IsDeterministic(aContext, false);
    return false;
}

// Matches the column by alias or name instead of by binding. aColumnName may already be set when
// the other side then fails, so it counts only with a true result.
bool TkrSqlCPSimple::IsConstantFilterOn(TkrSqlContext* aContext, const TkrSqlTableProxy& aTable,
                                        std::u16string& aColumnName) {
    if (FRelOp == roNone || !FSimpleExp2) return false;
    if (NamedColumnOf(FSimpleExp1.get(), aTable, aColumnName))
        return FSimpleExp2->IsDeterministic(aContext, false);
    if (NamedColumnOf(FSimpleExp2.get(), aTable, aColumnName))
        return FSimpleExp1->IsDeterministic(aContext, false);
    return false;
}

// A NULL operand leaves a comparison UNKNOWN, so one that names a column of the table does not
// accept rows where that column is NULL, for instance rows filled up by an outer join.
bool TkrSqlCPSimple::IsNonNullFilterOn(std::u16string_view aTableName) {
    return FRelOp != roNone && FSimpleExp2 &&
           (QualifiedColumnOf(FSimpleExp1.get(), aTableName) ||
            QualifiedColumnOf(FSimpleExp2.get(), aTableName));
}

// For table t, both t.a = 5 and 5 = t.a qualify, while t.a = u.b does not, as a plain column
// stands on each side. When the left side is no plain column, the right one must be a column of
// the table.
bool TkrSqlCPSimple::IsRelationOnlyTo(std::u16string_view aTableName) {
    if (IsPlainColumn(FSimpleExp1.get()))
        return QualifiedColumnOf(FSimpleExp1.get(), aTableName) && !IsPlainColumn(FSimpleExp2.get());
    return QualifiedColumnOf(FSimpleExp2.get(), aTableName);
}

// Accepts both t1.a = t2.b and t2.b = t1.a, and aT1Col receives the column of aTable1 in either
// order. The outputs can be set for one side although the result is false.
bool TkrSqlCPSimple::IsSimpleRelationBetween(TkrSqlContext* aContext, const TkrSqlTableProxy& aTable1,
                                             const TkrSqlTableProxy& aTable2, std::u16string& aT1Col,
                                             std::u16string& aT2Col) {
    if (FRelOp != roEQ || !FSimpleExp2) return false;
    if (FieldOf(aContext, FSimpleExp1.get(), aTable1, &aT1Col))
        return FieldOf(aContext, FSimpleExp2.get(), aTable2, &aT2Col);
    return FieldOf(aContext, FSimpleExp2.get(), aTable1, &aT1Col) &&
           FieldOf(aContext, FSimpleExp1.get(), aTable2, &aT2Col);
}

// Without an operator the left expression is the whole predicate, so the right side is asked only
// when there is one.
bool TkrSqlCPSimple::DependsOn(TkrSqlContext* aContext, const TkrSqlTableProxy& aTable) {
    if (Need(FSimpleExp1).DependsOn(aContext, aTable)) return true;
    return FRelOp != roNone && FSimpleExp2 && FSimpleExp2->DependsOn(aContext, aTable);
}

// Looks for a pair of columns of which exactly one belongs to the master table. For master o and
// o.id = d.oid, aColumnName becomes id and aCorrelatedColumn oid, whichever side o.id stands on.
bool TkrSqlCPSimple::IsCorrelationTo(std::u16string_view aMasterTable, std::u16string& aColumnName,
                                     std::u16string& aCorrelatedColumn) const {
    std::u16string_view leftTable, leftColumn, rightTable, rightColumn;
    if (FRelOp != roEQ || !FSimpleExp2 || !Need(FSimpleExp1).IsColumn(leftTable, leftColumn) ||
        !FSimpleExp2->IsColumn(rightTable, rightColumn))
        return false;
    const auto correlate = [&](std::u16string_view aMasterTableName, std::u16string_view aMasterColumn,
                               std::u16string_view aOtherTableName, std::u16string_view aOtherColumn) {
        // aColumnName is input as well: when the caller has filled it, only that master column is
        // accepted. A column of the master on both sides is no correlation.
        if (!SameTextAscii(aMasterTableName, aMasterTable) || SameTextAscii(aOtherTableName, aMasterTable) ||
            (!aColumnName.empty() && !SameTextAscii(aMasterColumn, aColumnName)))
            return false;
        aColumnName = aMasterColumn;
        aCorrelatedColumn = aOtherColumn;
        return true;
    };
    return correlate(leftTable, leftColumn, rightTable, rightColumn) ||
           correlate(rightTable, rightColumn, leftTable, leftColumn);
}

bool TkrSqlCPSimple::IsCorrelationTo(std::u16string_view aDetailTable) const {
    std::u16string_view leftTable, leftColumn, rightTable, rightColumn;
    if (FRelOp != roEQ || !FSimpleExp2 || !Need(FSimpleExp1).IsColumn(leftTable, leftColumn) ||
        !FSimpleExp2->IsColumn(rightTable, rightColumn))
        return false;
    // True when exactly one side is a column of the detail table: two of them relate the table to
    // itself, none leaves it out.
    return SameTextAscii(leftTable, aDetailTable) != SameTextAscii(rightTable, aDetailTable);
}

// Asking for the type also matches the right side to the left one, so this call can change the
// right operand.
TkrFieldType TkrSqlCPSimple::GetType(TkrSqlContext* aContext) {
    if (!FSimpleExp2) return Need(FSimpleExp1).GetType(aContext);
    FSimpleExp2->MatchType(aContext, Need(FSimpleExp1).GetType(aContext));
    return krtBoolean;
}

// A comparison yields a Boolean, which takes one byte; otherwise the expression's own size holds.
int32_t TkrSqlCPSimple::GetSize(TkrSqlContext* aContext) {
    return FRelOp != roNone ? 1 : Need(FSimpleExp1).GetSize(aContext);
}

int32_t TkrSqlCPSimple::GetDecimals(TkrSqlContext* aContext) {
    return Need(FSimpleExp1).GetDecimals(aContext);
}

// A comparison is not an aggregate itself, even when one stands inside it, as in COUNT(a) > 1.
bool TkrSqlCPSimple::IsAggregate(bool aStrict) const {
    return FRelOp == roNone && FSimpleExp1 && FSimpleExp1->IsAggregate(aStrict);
}

void TkrSqlCPSimple::Assign(const TkrSqlNode& aSource) {
    if (!aSource.Is<TkrSqlCPSimple>()) RaiseNotCompatible(aSource);
    const auto& source = static_cast<const TkrSqlCPSimple&>(aSource);
    FSimpleExp1 = CloneOpt(source.FSimpleExp1, this);
    FSimpleExp2 = CloneOpt(source.FSimpleExp2, this);
    FRelOp = source.FRelOp;
    // The token pointer is shared with the source and serves error messages only; the operands are
    // cloned.
    FRelOpTok = source.FRelOpTok;
    TypeChecked = false;
    FDirectKnown = false;
}

// Compares operator and operands. The token and all state kept for evaluation are left out, so two
// nodes from different places in a statement can be equal.
bool TkrSqlCPSimple::Equals(const TkrSqlNode& aNode) const {
    if (!aNode.Is<TkrSqlCPSimple>()) return false;
    const auto& other = static_cast<const TkrSqlCPSimple&>(aNode);
    return FRelOp == other.FRelOp && SameOpt(FSimpleExp1.get(), other.FSimpleExp1.get()) &&
           SameOpt(FSimpleExp2.get(), other.FSimpleExp2.get());
}

void TkrSqlCPSimple::LoadFromStream(TkrSqlPSMReader& aStream) {
    FDirectKnown = false;
    FSimpleExp1 = aStream.ReadNodeAs<TkrSqlSimpleExpression>(this);
    // Checked as a number before the cast, because a value outside the enumeration would reach
    // switches and tables that know no such operator.
    const int32_t op = aStream.ReadInt();
    if (op < roNone || op > roDoesNotBeginWith)
        throw EkrInternalSQLException(u"A stored comparison has an unknown operator");
    FRelOp = static_cast<TkrSqlRelOp>(op);
    FSimpleExp2.reset();
    if (aStream.ReadInt() != 0) FSimpleExp2 = aStream.ReadNodeAs<TkrSqlSimpleExpression>(this);
    // Quantified comparisons are nodes of their own (the query folder's TkrSqlCPQuantified).
    if (aStream.ReadInt() != 0)
        throw EkrInternalSQLException(u"Construct not supported yet: ALL or ANY comparison");
    // Keeps the rule on which the other methods rely: a right operand is present exactly when
    // there is an operator. A stored roEQ with presence flag 0 is refused here.
    if ((FRelOp == roNone) != !FSimpleExp2)
        throw EkrInternalSQLException(u"A stored comparison does not match its operator");
    TypeChecked = false;
}

void TkrSqlCPSimple::SaveToStream(TkrSqlPSMWriter& aStream) const {
    aStream.WriteNode(Need(FSimpleExp1));
    aStream.WriteInt(FRelOp);
    aStream.WriteInt(FSimpleExp2 ? 1 : 0);
    if (FSimpleExp2) aStream.WriteNode(*FSimpleExp2);
    // The loader reads this number as its mark for ALL and ANY comparisons and refuses anything
    // but 0. Leaving it out would shift all that follows in the stream.
    aStream.WriteInt(0);
}

std::u16string TkrSqlCPSimple::ToString() const {
    std::u16string text = FSimpleExp1 ? FSimpleExp1->ToString() : std::u16string();
    if (FRelOp != roNone) {
        text += u" " + std::u16string(RelOpText(FRelOp));
        if (FSimpleExp2) text += FSimpleExp2->ToString();
    }
    return text;
}

void TkrSqlCPSimple::Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) {
    aCallback(*this, aUserData);
    TraverseOpt(FSimpleExp1.get(), aCallback, aUserData, aIncludeNested);
    // The right side counts as part of the node only under an operator, the same rule as in
    // ToString.
    if (FRelOp != roNone) TraverseOpt(FSimpleExp2.get(), aCallback, aUserData, aIncludeNested);
}

// --- TkrSqlCPBetween
// ----------------------------------------------------------------------------------------

TkrSqlCPBetween::~TkrSqlCPBetween() = default;

// FDirectField is cleared along with the flags, because AsTriState takes the direct route whenever
// that pointer is set, without looking at another flag.
void TkrSqlCPBetween::SetOperands(std::unique_ptr<TkrSqlSimpleExpression> aValue,
                                  std::unique_ptr<TkrSqlSimpleExpression> aLow,
                                  std::unique_ptr<TkrSqlSimpleExpression> aHigh) {
    FSimpleExp = std::move(aValue);
    FSimpleLow = std::move(aLow);
    FSimpleHigh = std::move(aHigh);
    TypeChecked = false;
    FBoundsKnown = false;
    FDirectField = nullptr;
}

// One operand that varies is enough to make the whole test vary, hence the weakest of the three
// levels.
void TkrSqlCPBetween::CheckIfStatic(TkrSqlContext* aContext) {
    senHasStaticValue = WeakestLevelOf(aContext, {FSimpleExp.get(), FSimpleLow.get(), FSimpleHigh.get()});
}

bool TkrSqlCPBetween::DependsOn(TkrSqlContext* aContext, const TkrSqlTableProxy& aTable) {
    return Need(FSimpleExp).DependsOn(aContext, aTable) || Need(FSimpleLow).DependsOn(aContext, aTable) ||
           Need(FSimpleHigh).DependsOn(aContext, aTable);
}

// Both bounds are matched to the type of the tested value. The locales are kept for the
// comparisons but not checked here.
void TkrSqlCPBetween::CheckPredicateTypes(TkrSqlContext* aContext) {
    const TkrFieldType type = Need(FSimpleExp).GetType(aContext);
    Need(FSimpleLow).MatchType(aContext, type);
    Need(FSimpleHigh).MatchType(aContext, type);
    // The bounds compare as a >= low AND a <= high would.
    FLocale = FSimpleExp->GetLocaleDesc(aContext);
    FLocaleLow = FSimpleLow->GetLocaleDesc(aContext);
    FLocaleHigh = FSimpleHigh->GetLocaleDesc(aContext);
    FPad = FSimpleExp->GetDecimals(aContext) != 0;
    // A literal bound follows the padding of the tested value, as a literal does in a plain
    // comparison; another bound brings its own.
    FPadLow = FSimpleLow->IsLiteral() ? FPad : FSimpleLow->GetDecimals(aContext) != 0;
    FPadHigh = FSimpleHigh->IsLiteral() ? FPad : FSimpleHigh->GetDecimals(aContext) != 0;
    TypeChecked = true;
}

os::Variant TkrSqlCPBetween::GetValue(TkrSqlContext* aContext) {
    return TriStateToVariant(AsTriState(aContext));
}

// FDirectField is set only after AnswerOfValues has prepared both bounds, so a set pointer also
// says that the prepared bounds may be used.
TkrSqlTriStateBool TkrSqlCPBetween::AsTriState(TkrSqlContext* aContext) {
    EnsureTypesChecked(aContext);
    if (FDirectField != nullptr) return DirectAnswer();
    return AnswerOfValues(aContext);
}

TkrSqlTriStateBool TkrSqlCPBetween::DirectAnswer() const noexcept {
    return StoredNumberAnswer(
        *FDirectField, FDirectType, FDirectFloat,
        [this](double v) {
            // Comparing with FNegated flips the answer for NOT BETWEEN: 5 lies within 1 and 10, so
            // inside is true, and true != true gives FALSE. A NULL column never gets here and
            // stays UNKNOWN under NOT too.
            return (krCompareDouble(FDirectLow, v) && krCompareDouble(FDirectHigh, v)) != FNegated;
        },
        [this](int64_t v) { return InsideIntegerBounds(v) != FNegated; });
}

// Out of line, so that the direct answer of every row needs none of what the values need.
__attribute__((noinline)) TkrSqlTriStateBool TkrSqlCPBetween::AnswerOfValues(TkrSqlContext* aContext) {
    // The member variant is reused for each row.
    os::Variant& value = FOperand;
    Need(FSimpleExp).GetValueInto(aContext, value);
    if (value.IsNull()) return tsbUnknown;
    // Bounds static for the node's life are read once per binding.
    if (!FBoundsKnown) {
        // Each bound is judged on its own: a static one is read here once, while its partner may
        // still be computed per row.
        FLowStatic = Need(FSimpleLow).HasStaticValue(aContext) == hsvYes;
        FHighStatic = Need(FSimpleHigh).HasStaticValue(aContext) == hsvYes;
        if (FLowStatic) FLowValue = FSimpleLow->GetValue(aContext);
        if (FHighStatic) FHighValue = FSimpleHigh->GetValue(aContext);
        // Both bounds have to be static integers. With one NULL or text among them the general
        // comparison further down decides.
        FIntegerBounds =
            FLowStatic && FHighStatic && IsSignedInteger(FLowValue) && IsSignedInteger(FHighValue);
        if (FIntegerBounds) {
            FLowInt = FLowValue.AsInt64();
            FHighInt = FHighValue.AsInt64();
        }
        // The column is read without its variant from the next row on: an integer column with integer
        // bounds, a Single or Double column with Double or integer bounds.
        const bool floats = FLowStatic && FHighStatic && value.Type() == os::varDouble &&
                            CanCompareLocaleDescs(FLocale, FLocaleLow) &&
                            CanCompareLocaleDescs(FLocale, FLocaleHigh) &&
                            krPrepareDoubleComparison(roGE, FLowValue, FDirectLow) &&
                            krPrepareDoubleComparison(roLE, FHighValue, FDirectHigh);
        // The field is asked for only when the bounds fit one of the two direct forms.
        FDirectField = FIntegerBounds || floats ? krDirectSourceField(*FSimpleExp, aContext) : nullptr;
        const bool integerColumn = FDirectField != nullptr && krIsDirectIntegerType(FDirectField->GetType());
        FDirectFloat = FDirectField != nullptr && !integerColumn && floats;
        // Takes the field back when its storage does not fit the bounds. A Double column BETWEEN 1
        // AND 10 has integer bounds but is no integer column; it stays because both Double tests
        // could be prepared, so FDirectFloat is true.
        if (!(integerColumn && FIntegerBounds) && !FDirectFloat) FDirectField = nullptr;
        if (FDirectField != nullptr) FDirectType = FDirectField->GetType();
        FBoundsKnown = true;
    }
    // Integers compare by value, as CompareValues compares them.
    if (FIntegerBounds && IsSignedInteger(value))
        return InsideIntegerBounds(value.AsInt64()) != FNegated ? tsbTrue : tsbFalse;
    // Hold bounds that are not static, computed for this row alone. Static bounds are used by
    // reference, without a copy, and the high bound is not evaluated when the low one is NULL.
    os::Variant lowOfRow, highOfRow;
    if (!FLowStatic) lowOfRow = FSimpleLow->GetValue(aContext);
    const os::Variant& low = FLowStatic ? FLowValue : lowOfRow;
    if (low.IsNull()) return tsbUnknown;
    if (!FHighStatic) highOfRow = FSimpleHigh->GetValue(aContext);
    const os::Variant& high = FHighStatic ? FHighValue : highOfRow;
    if (high.IsNull()) return tsbUnknown;
    // The range is closed at both ends, and the second comparison is skipped when the value lies
    // below the low bound.
    const bool inside = CompareValues(roGE, value, low, FLocale, FLocaleLow, FPad, FPadLow) &&
                        CompareValues(roLE, value, high, FLocale, FLocaleHigh, FPad, FPadHigh);
    return inside != FNegated ? tsbTrue : tsbFalse;
}

// Evaluation of the || stops at the first operand that changes, so a call may leave others for the
// next one. Bounds read from the old operands are no longer valid after a change.
bool TkrSqlCPBetween::Simplify(TkrSqlContext* aContext) {
    const bool changed = Need(FSimpleExp).Simplify(aContext) || Need(FSimpleLow).Simplify(aContext) ||
                         Need(FSimpleHigh).Simplify(aContext);
    if (changed) {
        FBoundsKnown = false;
        FDirectField = nullptr;
    }
    return changed;
}

// Static bounds are forgotten with the field, because a parameter may hold another value at the
// next binding.
void TkrSqlCPBetween::Unbind() {
    FBoundsKnown = false;
    FDirectField = nullptr;
    Need(FSimpleExp).Unbind();
    Need(FSimpleLow).Unbind();
    Need(FSimpleHigh).Unbind();
}

bool TkrSqlCPBetween::RefersTo(std::u16string_view aTableName) const {
    return Need(FSimpleExp).RefersTo(aTableName) || Need(FSimpleLow).RefersTo(aTableName) ||
           Need(FSimpleHigh).RefersTo(aTableName);
}

// Goes through SetOperands, which also resets what this node had kept about its former operands.
void TkrSqlCPBetween::Assign(const TkrSqlNode& aSource) {
    if (!aSource.Is<TkrSqlCPBetween>()) RaiseNotCompatible(aSource);
    const auto& source = static_cast<const TkrSqlCPBetween&>(aSource);
    FNegated = source.FNegated;
    SetOperands(CloneOpt(source.FSimpleExp, this), CloneOpt(source.FSimpleLow, this),
                CloneOpt(source.FSimpleHigh, this));
}

bool TkrSqlCPBetween::Equals(const TkrSqlNode& aNode) const {
    if (!aNode.Is<TkrSqlCPBetween>()) return false;
    const auto& other = static_cast<const TkrSqlCPBetween&>(aNode);
    return FNegated == other.FNegated && SameOpt(FSimpleExp.get(), other.FSimpleExp.get()) &&
           SameOpt(FSimpleLow.get(), other.FSimpleLow.get()) &&
           SameOpt(FSimpleHigh.get(), other.FSimpleHigh.get());
}

void TkrSqlCPBetween::LoadFromStream(TkrSqlPSMReader& aStream) {
    FNegated = aStream.ReadBool();
    // Read into locals, one statement each, because C++ does not fix the order in which arguments
    // of a call are evaluated; reading inside the SetOperands call could mix up value and bounds.
    auto value = aStream.ReadNodeAs<TkrSqlSimpleExpression>(this);
    auto low = aStream.ReadNodeAs<TkrSqlSimpleExpression>(this);
    auto high = aStream.ReadNodeAs<TkrSqlSimpleExpression>(this);
    SetOperands(std::move(value), std::move(low), std::move(high));
}

void TkrSqlCPBetween::SaveToStream(TkrSqlPSMWriter& aStream) const {
    aStream.WriteBool(FNegated);
    aStream.WriteNode(Need(FSimpleExp));
    aStream.WriteNode(Need(FSimpleLow));
    aStream.WriteNode(Need(FSimpleHigh));
}

std::u16string TkrSqlCPBetween::ToString() const {
    return Need(FSimpleExp).ToString() + (FNegated ? u" NOT" : u"") + u" BETWEEN " +
           Need(FSimpleLow).ToString() + u" AND " + Need(FSimpleHigh).ToString();
}

void TkrSqlCPBetween::Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) {
    aCallback(*this, aUserData);
    TraverseOpt(FSimpleExp.get(), aCallback, aUserData, aIncludeNested);
    TraverseOpt(FSimpleLow.get(), aCallback, aUserData, aIncludeNested);
    TraverseOpt(FSimpleHigh.get(), aCallback, aUserData, aIncludeNested);
}

// --- TkrSqlInSimple and TkrSqlCPIn
// ----------------------------------------------------------------------------

TkrSqlInSimple::~TkrSqlInSimple() = default;

void TkrSqlInSimple::CheckIfStatic(TkrSqlContext* aContext) {
    senHasStaticValue = FSimpleExp->HasStaticValue(aContext);
}

// The first item speaks for the whole list, since MatchType has been applied to all items
// beforehand. An empty list has no type and is an assertion failure.
TkrFieldType TkrSqlInSimple::GetElementType(TkrSqlContext* aContext) {
    if (!FSimpleExp || FSimpleExp->Count() == 0) krAssertionFailure(kUnit, __LINE__);
    return FSimpleExp->GetExpression(0)->GetType(aContext);
}

void TkrSqlInSimple::MatchType(TkrSqlContext* aContext, TkrFieldType aExpectedType) {
    FSimpleExp->MatchItemTypes(aContext, aExpectedType);
}

// Changed items make the prepared copies stale, so they are dropped and made again by the next
// AsBoolean.
bool TkrSqlInSimple::SimplifyClause(TkrSqlContext* aContext) {
    if (!FSimpleExp->SimplifyItems(aContext)) return false;
    Unbind();
    return true;
}

bool TkrSqlInSimple::RefersTo(std::u16string_view aTableName) const {
    for (int32_t i = 0; i < FSimpleExp->Count(); ++i)
        if (FSimpleExp->GetExpression(i)->RefersTo(aTableName)) return true;
    return false;
}

// Runs once per binding and reads each static item a single time. aPadSpace comes from the first
// call and is stored with literal items, so it must stay the same until Unbind.
void TkrSqlInSimple::PrepareItems(TkrSqlContext* aContext, bool aPadSpace) {
    fItems.assign(static_cast<size_t>(FSimpleExp->Count()), PreparedItem{});
    for (int32_t i = 0; i < FSimpleExp->Count(); ++i) {
        TkrSqlSimpleExpression* item = FSimpleExp->GetExpression(i);
        PreparedItem& prepared = fItems[static_cast<size_t>(i)];
        prepared.Pad = item->IsLiteral() ? aPadSpace : item->GetDecimals(aContext) != 0;
        prepared.Locale = item->GetLocaleDesc(aContext);
        prepared.Static = item->HasStaticValue(aContext) == hsvYes;
        // An item that is not static has no Value here; AsBoolean computes it per row.
        if (prepared.Static) prepared.Value = item->GetValue(aContext);
    }
    // A list of static integers (NULLs aside) is also kept sorted: an integer is then sought by binary
    // search, which decides exactly as comparing it with each item does.
    fIntegerItems.clear();
    // For IN (3, NULL, 1) the list becomes 1, 3 and fNullItem is set. One text or one item that
    // varies switches the lookup off; what was collected up to then is not used.
    fIntegerLookup = !fItems.empty();
    fNullItem = false;
    for (const PreparedItem& item : fItems) {
        if (!item.Static || (!item.Value.IsNull() && !IsSignedInteger(item.Value))) {
            fIntegerLookup = false;
            break;
        }
        if (item.Value.IsNull())
            fNullItem = true;
        else
            fIntegerItems.push_back(item.Value.AsInt64());
    }
    // binary_search gives right answers on sorted data only.
    if (fIntegerLookup) std::sort(fIntegerItems.begin(), fIntegerItems.end());
    fItemsReady = true;
}

void TkrSqlInSimple::Unbind() {
    FSimpleExp->Unbind();
    fItems.clear();
    // This flag makes AsBoolean prepare again. The integer list needs no clearing here, as
    // PrepareItems empties it first.
    fItemsReady = false;
}

// Expects a tested value that is not NULL; TkrSqlCPIn answers that case itself. The clause's own
// NOT is applied here, not by the caller.
TkrSqlTriStateBool TkrSqlInSimple::AsBoolean(TkrSqlContext* aContext, const os::Variant& aTestValue,
                                             const TkrLocaleDescriptor* aLocale, bool aPadSpace) {
    if (!fItemsReady) PrepareItems(aContext, aPadSpace);
    bool sawNull = false;
    bool found = false;
    os::Variant computed;
    // The tested value must be an integer as well. A Double is compared with the items one by one
    // even when all of them are integers.
    const bool lookup = fIntegerLookup && IsSignedInteger(aTestValue);
    if (lookup) {
        found = std::binary_search(fIntegerItems.begin(), fIntegerItems.end(), aTestValue.AsInt64());
        sawNull = fNullItem;
    }
    for (size_t i = 0; !lookup && i < fItems.size() && !found; ++i) {
        const PreparedItem& item = fItems[i];
        if (!item.Static) computed = FSimpleExp->GetExpression(static_cast<int32_t>(i))->GetValue(aContext);
        const os::Variant& value = item.Static ? item.Value : computed;
        if (value.IsNull()) {
            // A NULL item decides nothing yet, since a later item may still be equal.
            sawNull = true;
            continue;
        }
        found = CompareValues(roEQ, aTestValue, value, aLocale, item.Locale, aPadSpace, item.Pad);
    }
    // A hit outweighs a NULL: 5 IN (5, NULL) is TRUE, 5 IN (1, NULL) is UNKNOWN because the NULL
    // might have been 5, and 5 IN (1, 2) is FALSE. NOT swaps TRUE and FALSE and leaves UNKNOWN
    // alone.
    const TkrSqlTriStateBool member = found ? tsbTrue : sawNull ? tsbUnknown : tsbFalse;
    if (!FNegated || member == tsbUnknown) return member;
    return member == tsbTrue ? tsbFalse : tsbTrue;
}

void TkrSqlInSimple::Assign(const TkrSqlNode& aSource) {
    if (!aSource.Is<TkrSqlInSimple>()) RaiseNotCompatible(aSource);
    const auto& source = static_cast<const TkrSqlInSimple&>(aSource);
    FNegated = source.FNegated;
    FSimpleExp = CloneOpt(source.FSimpleExp, this);
}

bool TkrSqlInSimple::Equals(const TkrSqlNode& aNode) const {
    if (!aNode.Is<TkrSqlInSimple>()) return false;
    const auto& other = static_cast<const TkrSqlInSimple&>(aNode);
    return FNegated == other.FNegated && SameOpt(FSimpleExp.get(), other.FSimpleExp.get());
}

void TkrSqlInSimple::LoadFromStream(TkrSqlPSMReader& aStream) {
    FNegated = aStream.ReadBool();
    FSimpleExp = aStream.ReadNodeAs<TkrSqlSimpleExpressionList>(this);
    // GetElementType needs a first item, and the other methods treat each item as an expression,
    // so both conditions are settled at loading instead of failing at some row.
    if (FSimpleExp->Count() == 0) throw EkrInternalSQLException(u"A stored IN list is empty");
    for (int32_t i = 0; i < FSimpleExp->Count(); ++i)
        if (!FSimpleExp->GetItem(i)->Is<TkrSqlSimpleExpression>())
            throw EkrInternalSQLException(u"A stored IN list holds a node that is no expression");
}

void TkrSqlInSimple::SaveToStream(TkrSqlPSMWriter& aStream) const {
    aStream.WriteBool(FNegated);
    aStream.WriteNode(*FSimpleExp);
}

std::u16string TkrSqlInSimple::ToString() const {
    std::u16string text = FNegated ? u" NOT IN (" : u" IN (";
    for (int32_t i = 0; i < FSimpleExp->Count(); ++i) {
        if (i > 0) text += u",";
        text += FSimpleExp->GetExpression(i)->ToString();
    }
    return text + u")";
}

void TkrSqlInSimple::Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) {
    aCallback(*this, aUserData);
    TraverseOpt(FSimpleExp.get(), aCallback, aUserData, aIncludeNested);
}

TkrSqlCPIn::~TkrSqlCPIn() = default;

// FDirectField has to go too, because AsTriState reads through it whenever it is set.
void TkrSqlCPIn::SetOperands(std::unique_ptr<TkrSqlSimpleExpression> aValue,
                             std::unique_ptr<TkrSqlIn> aClause) {
    FSimpleExp = std::move(aValue);
    FInClause = std::move(aClause);
    TypeChecked = false;
    FDirectKnown = false;
    FDirectField = nullptr;
}

void TkrSqlCPIn::CheckPredicateTypes(TkrSqlContext* aContext) {
    TkrSqlSimpleExpression& value = Need(FSimpleExp);
    const TkrFieldType type = value.GetType(aContext);
    // The items are matched to the tested value first; the check after it then refuses lists that
    // still cannot be compared, with the predicate's text in the message.
    FInClause->MatchType(aContext, type);
    CheckComparableTypes(FInClause->GetElementType(aContext), type, u" [" + ToString() + u"]");
    FLocale = value.GetLocaleDesc(aContext);
    FPad = value.GetDecimals(aContext) != 0;
    TypeChecked = true;
}

bool TkrSqlCPIn::IsRelationTo(TkrSqlContext* aContext, std::u16string_view aTableName, std::u16string& aField,
                              TkrSqlRelOp& aOp, TkrSqlNode*& aArg, bool& aSameCase, bool& aIsNullTest) {
    aArg = nullptr;
    aIsNullTest = false;
    if (!ColumnOf(FSimpleExp.get(), aTableName, aField)) return false;
    aSameCase = true;
    aOp = roInList;
    // The clause decides whether it can serve as an argument. If it returns null there is no
    // relation, although field and operator are already filled in.
    aArg = FInClause->RelationArgument(aContext);
    return aArg != nullptr;
}

void TkrSqlCPIn::CheckIfStatic(TkrSqlContext* aContext) {
    senHasStaticValue = WeakestLevelOf(aContext, {FSimpleExp.get(), FInClause.get()});
}

// Holds for a written list without NOT whose tested value is a column qualified with the table.
// What the items refer to is not looked at.
bool TkrSqlCPIn::IsRelationOnlyTo(std::u16string_view aTableName) {
    return FInClause->Is<TkrSqlInSimple>() && !FInClause->FNegated &&
           QualifiedColumnOf(FSimpleExp.get(), aTableName);
}

// A missing clause counts as independent; otherwise the clause has to be static, so that its list
// is the same for each row.
bool TkrSqlCPIn::IsIndependent(TkrSqlContext* aContext) {
    return !FInClause || FInClause->HasStaticValue(aContext) == hsvYes;
}

bool TkrSqlCPIn::IsConstantFilterOn(TkrSqlContext* aContext, const TkrSqlTableProxy& aTable) {
    std::u16string column;
    return IsConstantFilterOn(aContext, aTable, column);
}

bool TkrSqlCPIn::IsConstantFilterOn(TkrSqlContext* aContext, const TkrSqlTableProxy& aTable,
                                    std::u16string& aColumnName) {
    // The class test comes first because the cast below is valid for a written list only. Beyond
    // being static, each item must be deterministic, as evaluating it again must give the same
    // list.
    if (!FInClause->Is<TkrSqlInSimple>() || !FieldOf(aContext, FSimpleExp.get(), aTable, &aColumnName) ||
        !IsIndependent(aContext))
        return false;
    const TkrSqlSimpleExpressionList& list = *static_cast<TkrSqlInSimple&>(*FInClause).SimpleExpList();
    for (int32_t i = 0; i < list.Count(); ++i)
        if (!list.GetExpression(i)->IsDeterministic(aContext, false)) return false;
    return true;
}

bool TkrSqlCPIn::DependsOn(TkrSqlContext* aContext, const TkrSqlTableProxy& aTable) {
    return Need(FSimpleExp).DependsOn(aContext, aTable) || krNodeDependsOn(*FInClause, aContext, aTable);
}

os::Variant TkrSqlCPIn::GetValue(TkrSqlContext* aContext) { return TriStateToVariant(AsTriState(aContext)); }

// Even on the direct route the number is put into a variant, because the clause takes its tested
// value in that form. What is saved is the evaluation of the expression.
TkrSqlTriStateBool TkrSqlCPIn::AsTriState(TkrSqlContext* aContext) {
    EnsureTypesChecked(aContext);
    os::Variant& value = FOperand;
    if (FDirectField != nullptr) {
        // The stored integer as the field's value holds it.
        const uint8_t* stored = FDirectField->StoredBytes();
        if (stored == nullptr) return tsbUnknown;
        krLoadDirectValue(FDirectType, stored, value);
    } else {
        Need(FSimpleExp).GetValueInto(aContext, value);
        if (value.IsNull()) return tsbUnknown;
        // An integer column is read without its variant from the next row on.
        if (!FDirectKnown) {
            // Set at the first row with a value, whatever the outcome, so an expression that is no
            // direct column is not examined again for each row.
            FDirectKnown = true;
            if (IsSignedInteger(value)) {
                FDirectField = krDirectSourceField(*FSimpleExp, aContext);
                if (FDirectField != nullptr && !krIsDirectIntegerType(FDirectField->GetType()))
                    FDirectField = nullptr;
                if (FDirectField != nullptr) FDirectType = FDirectField->GetType();
            }
        }
    }
    return FInClause->AsBoolean(aContext, value, FLocale, FPad);
}

bool TkrSqlCPIn::Simplify(TkrSqlContext* aContext) {
    if (Need(FSimpleExp).Simplify(aContext)) return true;
    return FInClause->SimplifyClause(aContext);
}

// The clause must be unbound as well, since it keeps the values of its static items.
void TkrSqlCPIn::Unbind() {
    FDirectKnown = false;
    FDirectField = nullptr;
    Need(FSimpleExp).Unbind();
    FInClause->Unbind();
}

bool TkrSqlCPIn::RefersTo(std::u16string_view aTableName) const {
    return Need(FSimpleExp).RefersTo(aTableName) || FInClause->RefersTo(aTableName);
}

void TkrSqlCPIn::Assign(const TkrSqlNode& aSource) {
    if (!aSource.Is<TkrSqlCPIn>()) RaiseNotCompatible(aSource);
    const auto& source = static_cast<const TkrSqlCPIn&>(aSource);
    SetOperands(CloneOpt(source.FSimpleExp, this), CloneOpt(source.FInClause, this));
}

bool TkrSqlCPIn::Equals(const TkrSqlNode& aNode) const {
    if (!aNode.Is<TkrSqlCPIn>()) return false;
    const auto& other = static_cast<const TkrSqlCPIn&>(aNode);
    return SameOpt(FSimpleExp.get(), other.FSimpleExp.get()) &&
           SameOpt(FInClause.get(), other.FInClause.get());
}

void TkrSqlCPIn::LoadFromStream(TkrSqlPSMReader& aStream) {
    // The clause is stored before the value, the reverse of the order in the statement's text;
    // SaveToStream writes it the same way.
    auto clause = aStream.ReadNodeAs<TkrSqlIn>(this);
    auto value = aStream.ReadNodeAs<TkrSqlSimpleExpression>(this);
    SetOperands(std::move(value), std::move(clause));
}

void TkrSqlCPIn::SaveToStream(TkrSqlPSMWriter& aStream) const {
    aStream.WriteNode(*FInClause);
    aStream.WriteNode(Need(FSimpleExp));
}

std::u16string TkrSqlCPIn::ToString() const {
    return (FSimpleExp ? FSimpleExp->ToString() : std::u16string()) +
           (FInClause ? FInClause->ToString() : u"");
}

void TkrSqlCPIn::Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) {
    aCallback(*this, aUserData);
    TraverseOpt(FSimpleExp.get(), aCallback, aUserData, aIncludeNested);
    TraverseOpt(FInClause.get(), aCallback, aUserData, aIncludeNested);
}

// --- TkrSqlCPIs
// ---------------------------------------------------------------------------------------------

TkrSqlCPIs::~TkrSqlCPIs() = default;

bool TkrSqlCPIs::IsNullFilterOnField(TkrSqlContext*) const {
    // FUnaryNot is not looked at, so IS NOT NULL can use the fast test too.
    if (FIsOp != ioNull || !FSimpleExp) return false;
    // A plain name: no call with arguments, no unary minus (the fast test asks the factor for NULL, so
    // whatever the name means, its answer is the factor's).
    const TkrSqlFac* factor = FSimpleExp->SingleFactor();
    return factor != nullptr && factor->Is<TkrSqlFacColumn>() && !factor->UnaryMinus() &&
           static_cast<const TkrSqlFacColumn*>(factor)->FieldRef() != nullptr &&
           static_cast<const TkrSqlFacColumn*>(factor)->FieldRef()->ArgCount() == 0;
}

// GetValue uses the single factor on the fast route without checking it. This test is what
// guarantees that the factor exists, so FFast must not be set in another way.
void TkrSqlCPIs::UseFastNullTest(TkrSqlContext* aContext) {
    if (!IsNullFilterOnField(aContext)) throw EkrInternalSQLException(u"Internal error");
    FFast = true;
}

void TkrSqlCPIs::CheckIfStatic(TkrSqlContext* aContext) {
    const TkrSqlHasStaticValue level = Need(FSimpleExp).HasStaticValue(aContext);
    // Lifts a level below hsvNo up to hsvNo and keeps higher ones.
    senHasStaticValue = level > hsvNo ? level : hsvNo;
}

// The test has no second operand that could vary, so it is enough that the tested expression is a
// field of the table.
bool TkrSqlCPIs::IsConstantFilterOn(TkrSqlContext* aContext, const TkrSqlTableProxy& aTable) {
    return FieldOf(aContext, FSimpleExp.get(), aTable);
}

bool TkrSqlCPIs::DependsOn(TkrSqlContext* aContext, const TkrSqlTableProxy& aTable) {
    return Need(FSimpleExp).DependsOn(aContext, aTable);
}

TkrSqlCPContains* TkrSqlCPIs::GetContainsPrimary() {
    TkrSqlCPContains* contains = FSimpleExp != nullptr ? FSimpleExp->GetContainsPrimary() : nullptr;
    // CONTAINS can stand only where the rows it finds are the rows kept: under IS TRUE and IS NOT
    // FALSE. The other forms, IS NULL among them, are refused.
    const bool keepsRows = (FIsOp == ioTrue && !FUnaryNot) || (FIsOp == ioFalse && FUnaryNot);
    if (contains != nullptr && !keepsRows) krRefuseNegatedContains();
    return contains;
}

// IS UNKNOWN demands an operand that is Boolean already, so its type is tested before any
// matching. TRUE and FALSE have their operand matched to Boolean, and IS NULL takes a value of any
// type.
void TkrSqlCPIs::CheckPredicateTypes(TkrSqlContext* aContext) {
    if (FIsOp == ioUnknown && Need(FSimpleExp).GetType(aContext) != krtBoolean)
        throw EkrInternalSQLException(
            u"Type mismatch. IS UNKNOWN may only be used in connection with Boolean expression");
    if (FIsOp != ioNull) Need(FSimpleExp).MatchType(aContext, krtBoolean);
    TypeChecked = true;
}

bool TkrSqlCPIs::IsRelationTo(TkrSqlContext*, std::u16string_view aTableName, std::u16string& aField,
                              TkrSqlRelOp& aOp, TkrSqlNode*& aArg, bool& aSameCase, bool& aIsNullTest) {
    aArg = nullptr;
    aIsNullTest = false;
    if (FIsOp == ioUnknown || !ColumnOf(FSimpleExp.get(), aTableName, aField)) return false;
    aSameCase = true;
    // The argument stays one node while the test is the same: a key range chosen earlier holds on to it.
    const char kind = FIsOp == ioNull ? 'n' : (FIsOp == ioTrue) != FUnaryNot ? 't' : 'f';
    if (FIsOp == ioNull) {
        // IS NULL is reported as equality with a NULL literal and IS NOT NULL as inequality.
        // aIsNullTest tells the caller to read it as a test for NULL, since an ordinary comparison
        // with NULL would be UNKNOWN.
        aOp = FUnaryNot ? roNE : roEQ;
        aIsNullTest = true;
        if (!ScratchArgExp || ScratchArgKind != kind)
            ScratchArgExp =
                LiteralExpression(this, [](TkrSqlNode* p) { return std::make_unique<TkrSqlNullLiteral>(p); });
    } else {
        aOp = roEQ;
        const bool wanted = kind == 't';
        if (!ScratchArgExp || ScratchArgKind != kind)
            ScratchArgExp =
                LiteralExpression(this, [wanted](TkrSqlNode* p) { return MakeBoolean(p, wanted); });
    }
    // Remembered after the literal was built, so the next call can tell whether the kept one still
    // fits. The node owns the literal and aArg merely points to it.
    ScratchArgKind = kind;
    aArg = ScratchArgExp.get();
    return true;
}

// The answer is TRUE or FALSE and never NULL, which sets IS apart from the other predicates. The
// fast route asks the factor for NULL without checking types or fetching a value.
os::Variant TkrSqlCPIs::GetValue(TkrSqlContext* aContext) {
    if (FFast) return os::Variant(FSimpleExp->SingleFactor()->IsNull(aContext) != FUnaryNot);
    EnsureTypesChecked(aContext);
    const os::Variant value = Need(FSimpleExp).GetValue(aContext);
    if (FIsOp == ioNull || FIsOp == ioUnknown) return os::Variant(value.IsNull() != FUnaryNot);
    const bool wanted = FIsOp == ioTrue;
    // NULL is neither TRUE nor FALSE, so nothing holds for it, and the negation then turns that
    // into TRUE: NULL IS NOT TRUE is accepted.
    const bool holds = !value.IsNull() && value.AsBoolean() == wanted;
    return os::Variant(holds != FUnaryNot);
}

void TkrSqlCPIs::Unbind() {
    Need(FSimpleExp).Unbind();
    CheckedField = nullptr;
}

void TkrSqlCPIs::Assign(const TkrSqlNode& aSource) {
    if (!aSource.Is<TkrSqlCPIs>()) RaiseNotCompatible(aSource);
    const auto& source = static_cast<const TkrSqlCPIs&>(aSource);
    FIsOp = source.FIsOp;
    FUnaryNot = source.FUnaryNot;
    // A copy keeps the fast test; its operand has the same shape, so the condition for it still
    // holds.
    FFast = source.FFast;
    FSimpleExp = CloneOpt(source.FSimpleExp, this);
    TypeChecked = false;
}

bool TkrSqlCPIs::Equals(const TkrSqlNode& aNode) const {
    if (!aNode.Is<TkrSqlCPIs>()) return false;
    const auto& other = static_cast<const TkrSqlCPIs&>(aNode);
    return FIsOp == other.FIsOp && FUnaryNot == other.FUnaryNot &&
           SameOpt(FSimpleExp.get(), other.FSimpleExp.get());
}

void TkrSqlCPIs::LoadFromStream(TkrSqlPSMReader& aStream) {
    const int32_t op = aStream.ReadInt();
    // ToString uses this number as an index into its table of names, so one outside the range must
    // not get through.
    if (op < ioNull || op > ioUnknown)
        throw EkrInternalSQLException(u"A stored IS test has an unknown operator");
    FIsOp = static_cast<TkrSqlIsOp>(op);
    FSimpleExp = aStream.ReadNodeAs<TkrSqlSimpleExpression>(this);
    FUnaryNot = aStream.ReadBool();
    // The fast test is not stored. A loaded node starts with the general route until
    // UseFastNullTest is called again.
    FFast = false;
    TypeChecked = false;
}

void TkrSqlCPIs::SaveToStream(TkrSqlPSMWriter& aStream) const {
    aStream.WriteInt(FIsOp);
    aStream.WriteNode(Need(FSimpleExp));
    aStream.WriteBool(FUnaryNot);
}

std::u16string TkrSqlCPIs::ToString() const {
    // The order must follow the enumeration from ioNull to ioUnknown, as the operator is the
    // index.
    static constexpr std::u16string_view names[] = {u"NULL", u"TRUE", u"FALSE", u"UNKNOWN"};
    return (FSimpleExp ? FSimpleExp->ToString() : std::u16string()) + u" IS" + (FUnaryNot ? u" NOT" : u"") +
           u" " + std::u16string(names[FIsOp]);
}

void TkrSqlCPIs::Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) {
    aCallback(*this, aUserData);
    TraverseOpt(FSimpleExp.get(), aCallback, aUserData, aIncludeNested);
}

// --- TkrSqlLikePattern
// --------------------------------------------------------------------------------------

namespace {

// Meant for a mask, not for a pattern: in a mask an escaped underscore has become a blank and is
// not taken for a wildcard.
bool HasWildcard(std::u16string_view aMask) { return aMask.find(u'_') != std::u16string_view::npos; }

}  // namespace

// Cuts the pattern at its % signs into a fixed start, a fixed end and the pieces between.
// ab%c_d%ef gives the start ab, the piece c_d and the end ef. A part gets a mask only if it holds
// an underscore, which lets Find compare the others as plain text.
TkrSqlLikePattern::TkrSqlLikePattern(std::u16string_view aSearchPattern,
                                     const TkrLocaleDescriptor* aSearchPatternLocale,
                                     std::u16string_view aEscape, bool aIgnoreCase) {
    // Taken from the pattern as written, so this one case needs no search at all.
    MatchAll = aSearchPattern == u"%";
    FIgnoreCase = aIgnoreCase;
    std::u16string pattern =
        aIgnoreCase ? LocaleUpperCase(aSearchPattern, aSearchPatternLocale) : std::u16string(aSearchPattern);
    // The mask runs parallel to the pattern, character by character, and wildcards are looked for
    // in it alone. Each cut below must be made in both strings, or their positions drift apart.
    std::u16string mask = pattern;
    if (!aEscape.empty()) {
        // The escape is compared in the pattern's case.
        std::u16string escape(aEscape.substr(0, 1));
        if (aIgnoreCase) {
            std::u16string upper = LocaleUpperCase(escape, aSearchPatternLocale);
            // An upper case form longer than one character could not be compared with single
            // pattern characters, so the escape then stays as it is.
            if (upper.size() == 1) escape = std::move(upper);
        }
        const char16_t e = escape[0];
        // Left to right: an escape makes the character after it literal (mask ' ') and is dropped; a run of
        // escapes pairs off from its start.
        std::u16string literalPattern, literalMask;
        literalPattern.reserve(pattern.size());
        literalMask.reserve(pattern.size());
        for (size_t i = 0; i < pattern.size(); ++i) {
            // With ! as escape, 10!%% becomes pattern 10%% and mask "10 %": the first % is text,
            // the second a wildcard, so the fixed start is 10%. An escape at the very end has
            // nothing to protect and is kept as an ordinary character.
            if (pattern[i] == e && i + 1 < pattern.size()) {
                literalPattern += pattern[++i];
                literalMask += u' ';
            } else {
                literalPattern += pattern[i];
                literalMask += mask[i];
            }
        }
        pattern = std::move(literalPattern);
        mask = std::move(literalMask);
    }
    // An empty pattern leaves all parts empty, and Find then accepts the empty text alone.
    if (pattern.empty()) return;
    if (mask.front() != u'%') {
        const size_t p = mask.find(u'%');
        if (p == std::u16string::npos) {
            FLeadPattern = pattern;
            if (HasWildcard(mask)) FLeadMask = mask;
            // No % at all: the whole pattern is the start, and Find also demands that the text has
            // the same length.
            FullMask = true;
            return;
        }
        // After this cut the rest begins with the first %, on which the next step relies.
        FLeadPattern = pattern.substr(0, p);
        if (HasWildcard(mask.substr(0, p))) FLeadMask = mask.substr(0, p);
        pattern.erase(0, p);
        mask.erase(0, p);
    }
    if (mask.back() != u'%') {
        // The mask begins with % at this point, so the search must find one. Behind the last %
        // lies the fixed end.
        const size_t q = mask.rfind(u'%');
        FTrailPattern = pattern.substr(q + 1);
        if (HasWildcard(mask.substr(q + 1))) FTrailMask = mask.substr(q + 1);
        pattern.erase(q + 1);
        mask.erase(q + 1);
    }
    // Both ends are now %. With the first one gone, each further % closes one piece and the loop
    // removes it together with that piece, so it comes to an end. Two signs in a row give an empty
    // piece, which Find passes over.
    pattern.erase(0, 1);
    mask.erase(0, 1);
    for (size_t p = mask.find(u'%'); p != std::u16string::npos; p = mask.find(u'%')) {
        Segment segment{pattern.substr(0, p),
                        HasWildcard(mask.substr(0, p)) ? mask.substr(0, p) : std::u16string()};
        FloatPatterns.push_back(std::move(segment));
        pattern.erase(0, p + 1);
        mask.erase(0, p + 1);
    }
}

// Compares a part at one position: byte by byte without a mask, otherwise character by character
// with _ standing for any character. A part that would reach past the end of the text does not
// match.
bool TkrSqlLikePattern::MatchAt(const std::u16string& aSeg, const std::u16string& aMask,
                                std::u16string_view aText, size_t aOffset) {
    if (aOffset + aSeg.size() > aText.size()) return false;
    if (aMask.empty())
        return aSeg.empty() ||
               std::memcmp(aText.data() + aOffset, aSeg.data(), aSeg.size() * sizeof(char16_t)) == 0;
    for (size_t i = 0; i < aSeg.size(); ++i)
        if (aMask[i] != u'_' && aSeg[i] != aText[aOffset + i]) return false;
    return true;
}

bool TkrSqlLikePattern::Find(std::u16string_view aText, const TkrLocaleDescriptor* aLocale) const {
    if (MatchAll) return true;
    std::u16string upper;
    if (FIgnoreCase) {
        upper = LocaleUpperCase(aText, aLocale);
        // The view now refers to the local copy, which lives until the return. The length is taken
        // after this, as upper case may have a different one.
        aText = upper;
    }
    const size_t n = aText.size();
    // The empty text matches if no part demands a character, as with %%.
    if (n == 0)
        return FLeadPattern.empty() && FTrailPattern.empty() &&
               std::all_of(FloatPatterns.begin(), FloatPatterns.end(),
                           [](const Segment& s) { return s.Pattern.empty(); });
    size_t pos = 0;
    if (!FLeadPattern.empty()) {
        if (!MatchAt(FLeadPattern, FLeadMask, aText, 0)) return false;
        pos = FLeadPattern.size();
    }
    if (FullMask) return n == FLeadPattern.size();
    size_t limit = n;
    if (!FTrailPattern.empty()) {
        if (n < FTrailPattern.size()) return false;
        const size_t s = n - FTrailPattern.size();
        // Start and end must not share characters: for ab%b and the text ab, pos is 2 and the end
        // would begin at 1, so there is no match.
        if (s < pos || !MatchAt(FTrailPattern, FTrailMask, aText, s)) return false;
        limit = s;
    }
    for (const Segment& segment : FloatPatterns) {
        const size_t length = segment.Pattern.size();
        if (length == 0) continue;
        // The free part of the text runs from pos to limit, and pos never passes limit, so the
        // subtraction cannot wrap round.
        if (length > limit - pos) return false;
        // A segment without '_' is searched for as a whole; with one, position by position.
        if (segment.Mask.empty()) {
            // The text is cut at limit so that a piece cannot reach into the fixed end. Taking the
            // leftmost hit is enough, because it leaves the most room for the pieces to come.
            const size_t at = aText.substr(0, limit).find(segment.Pattern, pos);
            if (at == std::u16string_view::npos) return false;
            pos = at + length;
            continue;
        }
        bool found = false;
        for (size_t at = pos; at + length <= limit; ++at)
            if (MatchAt(segment.Pattern, segment.Mask, aText, at)) {
                pos = at + length;
                found = true;
                break;
            }
        if (!found) return false;
    }
    // Reached when all parts have been found. The last line separates ab% or %ab, which match,
    // from the empty pattern, which does not match a text that has characters.
    if (!FloatPatterns.empty()) return true;
    return !FLeadPattern.empty() || !FTrailPattern.empty();
}

// --- TkrSqlCPLike
// -------------------------------------------------------------------------------------------

TkrSqlCPLike::~TkrSqlCPLike() = default;

// The compiled pattern and the literal handed out by IsRelationTo are both made from the old
// pattern, so they go with it.
void TkrSqlCPLike::SetOperands(std::unique_ptr<TkrSqlSimpleExpression> aValue,
                               std::unique_ptr<TkrSqlSimpleExpression> aPattern,
                               std::unique_ptr<TkrSqlSimpleExpression> aEscape) {
    FSimpleExp = std::move(aValue);
    FPatternExp = std::move(aPattern);
    FEscapeExp = std::move(aEscape);
    LikePattern.reset();
    FArgExpression.reset();
    TypeChecked = false;
    FDirectKnown = false;
    FDirectText = nullptr;
}

void TkrSqlCPLike::CheckPredicateTypes(TkrSqlContext* aContext) {
    CheckPatternTypes(aContext, Need(FSimpleExp), Need(FPatternExp), u"LIKE", *this);
    SimpleExpLocaleDesc = FSimpleExp->GetLocaleDesc(aContext);
    Padded = FSimpleExp->GetDecimals(aContext) != 0;
    TypeChecked = true;
}

// A missing escape does not count against it; one that varies does, because the same pattern text
// then has another meaning.
bool TkrSqlCPLike::PatternIsStatic(TkrSqlContext* aContext) {
    return Need(FPatternExp).HasStaticValue(aContext) == hsvYes &&
           (!FEscapeExp || FEscapeExp->HasStaticValue(aContext) == hsvYes);
}

// Returns false when pattern or escape is NULL, which callers turn into UNKNOWN or "no relation".
// A missing ESCAPE is an empty text, so it differs from a NULL one: it means that no character is
// special.
bool TkrSqlCPLike::CompilePattern(TkrSqlContext* aContext) {
    const os::Variant pattern = Need(FPatternExp).GetValue(aContext);
    const os::Variant escape = FEscapeExp ? FEscapeExp->GetValue(aContext) : os::Variant(std::u16string());
    if (pattern.IsNull() || escape.IsNull()) {
        LikePattern.reset();
        return false;
    }
    std::u16string patternScratch, escapeScratch;
    const std::u16string_view patternText = TextOf(pattern, patternScratch);
    const std::u16string_view escapeText = TextOf(escape, escapeScratch);
    const TkrLocaleDescriptor* locale = FPatternExp->GetLocaleDesc(aContext);
    // The pattern made of the same texts under the same rules serves again.
    if (LikePattern && patternText == FKeptPatternText && escapeText == FKeptEscapeText &&
        locale == FKeptPatternLocale && FIgnoreCase == LikePattern->FIgnoreCase)
        return true;
    LikePattern = std::make_unique<TkrSqlLikePattern>(patternText, locale, escapeText, FIgnoreCase);
    // Copies are kept, since the texts may be views into variants that end with this call. They
    // let a pattern that is read per row, but seldom changes, be compiled once per change.
    FKeptPatternText.assign(patternText);
    FKeptEscapeText.assign(escapeText);
    FKeptPatternLocale = locale;
    return true;
}

os::Variant TkrSqlCPLike::GetValue(TkrSqlContext* aContext) {
    return TriStateToVariant(AsTriState(aContext));
}

TkrSqlTriStateBool TkrSqlCPLike::AsTriState(TkrSqlContext* aContext) {
    EnsureTypesChecked(aContext);
    // Both answers depend on the operands and their binding, not on the row, so they are found
    // once and kept until Unbind, Simplify or SetOperands.
    if (!FDirectKnown) {
        FDirectText = krDirectWideTextField(Need(FSimpleExp), aContext);
        FStaticPattern = PatternIsStatic(aContext);
        FDirectKnown = true;
    }
    const os::Variant& value = FOperand;
    std::u16string_view stored;
    if (FDirectText != nullptr) {
        // A WideString column's text is read in the record as its value would hold it.
        const uint8_t* bytes = FDirectText->StoredBytes();
        if (bytes == nullptr) return tsbUnknown;
        // The text may be placed in FTextScratch, so the view is good until that buffer is used
        // again; on this route nothing else uses it before Find.
        stored =
            krWideTextOfRecord(bytes, static_cast<size_t>(FDirectText->FieldBufferLength()), FTextScratch);
    } else {
        Need(FSimpleExp).GetValueInto(aContext, FOperand);
        if (value.IsNull()) return tsbUnknown;
    }
    // A pattern that may change is read again for every row (and made again only when it changed); a
    // NULL pattern or escape leaves the answer UNKNOWN.
    if ((!LikePattern || !FStaticPattern) && !CompilePattern(aContext)) return tsbUnknown;
    // Both routes apply the same padding rule. On the direct one the text needs no check for
    // bytes, since the field was chosen as a wide text.
    const std::u16string_view text =
        FDirectText != nullptr ? PaddedSearch(stored, Padded) : SearchedText(value, Padded, FTextScratch);
    const bool found = LikePattern->Find(text, SimpleExpLocaleDesc);
    return found != FNegated ? tsbTrue : tsbFalse;
}

bool TkrSqlCPLike::IsRelationTo(TkrSqlContext* aContext, std::u16string_view aTableName,
                                std::u16string& aField, TkrSqlRelOp& aOp, TkrSqlNode*& aArg, bool& aSameCase,
                                bool& aIsNullTest) {
    aArg = nullptr;
    aIsNullTest = false;
    // The pattern must be static, because the relation is described once and not per row.
    if (!ColumnOf(FSimpleExp.get(), aTableName, aField) || !PatternIsStatic(aContext)) return false;
    if (!LikePattern) CompilePattern(aContext);
    if (!LikePattern) return false;
    std::u16string prefix = LikePattern->FLeadPattern;
    bool cut = false;
    // An underscore ends the usable start, since any character may stand there: a_c% leaves a. The
    // mask is searched, so an escaped underscore stays part of the prefix.
    if (const size_t u = LikePattern->FLeadMask.find(u'_'); u != std::u16string::npos) {
        prefix.resize(u);
        cut = true;
    }
    // A pattern that begins with a wildcard says nothing about the start of the column.
    if (prefix.empty()) return false;
    // Made once and then handed out again, so callers that hold the node keep a valid pointer
    // while the operands stay.
    if (!FArgExpression) {
        std::u16string source;
        // The literal is given as SQL source text, where a quote is written twice: o'b becomes
        // o''b.
        for (char16_t c : prefix) {
            source += c;
            if (c == u'\'') source += c;
        }
        FArgExpression = LiteralExpression(this, [&](TkrSqlNode* p) {
            auto literal = std::make_unique<TkrSQLStringLiteral>(p);
            literal->SetValueStr(source);
            return literal;
        });
    }
    aArg = FArgExpression.get();
    // abc without wildcards is equality, while ab% becomes "begins with ab". A prefix cut at an
    // underscore is not the full pattern, so it cannot be equality either.
    if (!cut && LikePattern->FullMask)
        aOp = FNegated ? roNE : roEQ;
    else
        aOp = FNegated ? roDoesNotBeginWith : roBeginsWith;
    // A plain column keeps its case unless the pattern ignores it.
    aSameCase = !FIgnoreCase;
    return true;
}

void TkrSqlCPLike::CheckIfStatic(TkrSqlContext* aContext) {
    senHasStaticValue = WeakestLevelOf(aContext, {FSimpleExp.get(), FPatternExp.get(), FEscapeExp.get()});
}

// The pattern and the escape must not be plain columns, since those could belong to another table.
bool TkrSqlCPLike::IsRelationOnlyTo(std::u16string_view aTableName) {
    return QualifiedColumnOf(FSimpleExp.get(), aTableName) && !IsPlainColumn(FPatternExp.get()) &&
           !IsPlainColumn(FEscapeExp.get());
}

// A pattern without a fixed start is no useful filter, so that is ruled out before the column is
// looked at. This version goes by the binding, the next one by alias or name.
bool TkrSqlCPLike::IsConstantFilterOn(TkrSqlContext* aContext, const TkrSqlTableProxy& aTable) {
    return !RequiresTableScan(aContext) && FieldOf(aContext, FSimpleExp.get(), aTable);
}

bool TkrSqlCPLike::IsConstantFilterOn(TkrSqlContext* aContext, const TkrSqlTableProxy& aTable,
                                      std::u16string& aColumnName) {
    return !RequiresTableScan(aContext) && NamedColumnOf(FSimpleExp.get(), aTable, aColumnName);
}

bool TkrSqlCPLike::DependsOn(TkrSqlContext* aContext, const TkrSqlTableProxy& aTable) {
    return Need(FSimpleExp).DependsOn(aContext, aTable) || Need(FPatternExp).DependsOn(aContext, aTable);
}

// Answers false only for a pattern that can be read now and begins with fixed text. In doubt it
// answers true, which costs a scan but no rows.
bool TkrSqlCPLike::RequiresTableScan(TkrSqlContext* aContext) {
    if (FEscapeExp) return true;
    bool hasParam = false;
    FPatternExp->Traverse([&](TkrSqlNode& aNode, void*) { hasParam = hasParam || aNode.Is<TkrSqlFacParm>(); },
                          nullptr, false);
    // A parameter may have another value at the next execution, so its present one must not
    // decide.
    if (hasParam || !FPatternExp->IsDeterministic(aContext, false)) return true;
    try {
        const os::Variant value = FPatternExp->GetValue(aContext);
        if (value.IsNull()) return true;
        const std::u16string text = value.AsString();
        const size_t percent = text.find(u'%');
        // ab% gives false. %ab, a_b, a single character and the empty pattern give true.
        return text.find(u'_') != std::u16string::npos || text.size() <= 1 || percent == 0;
    } catch (const std::exception&) {
        // A pattern that fails to evaluate raises no error here; the error, if it persists,
        // appears when the predicate itself is evaluated.
        return true;
    }
}

bool TkrSqlCPLike::Simplify(TkrSqlContext* aContext) {
    if (Need(FSimpleExp).Simplify(aContext) || Need(FPatternExp).Simplify(aContext) ||
        (FEscapeExp && FEscapeExp->Simplify(aContext))) {
        // The operands changed: what was worked out from them is worked out again.
        LikePattern.reset();
        FDirectKnown = false;
        FDirectText = nullptr;
        return true;
    }
    TkrSqlSimpleExpression* argument = nullptr;
    TkrSqlFac* factor = FSimpleExp->SingleFactor();
    // UPPER(a) LIKE p becomes a LIKE p IGNORE CASE, so the column stands alone and can be read
    // directly or used as a relation.
    if (factor != nullptr && factor->IsUpperExpr(argument) && argument != nullptr) {
        // The argument lies inside the expression being replaced. It is cloned before the old
        // expression is destroyed, and argument must not be used after this line.
        FSimpleExp = CloneNodeAs(*argument, this);
        FIgnoreCase = true;
        LikePattern.reset();
        FDirectKnown = false;
        FDirectText = nullptr;
        TypeChecked = false;
        return true;
    }
    return false;
}

// The direct field is dropped before the operands lose their binding, and the next row looks for
// it again.
void TkrSqlCPLike::Unbind() {
    FDirectKnown = false;
    FDirectText = nullptr;
    Need(FPatternExp).Unbind();
    if (FEscapeExp) FEscapeExp->Unbind();
    Need(FSimpleExp).Unbind();
}

bool TkrSqlCPLike::RefersTo(std::u16string_view aTableName) const {
    return Need(FSimpleExp).RefersTo(aTableName) || Need(FPatternExp).RefersTo(aTableName) ||
           (FEscapeExp && FEscapeExp->RefersTo(aTableName));
}

void TkrSqlCPLike::Assign(const TkrSqlNode& aSource) {
    if (!aSource.Is<TkrSqlCPLike>()) RaiseNotCompatible(aSource);
    const auto& source = static_cast<const TkrSqlCPLike&>(aSource);
    FIgnoreCase = source.FIgnoreCase;
    FNegated = source.FNegated;
    SetOperands(CloneOpt(source.FSimpleExp, this), CloneOpt(source.FPatternExp, this),
                CloneOpt(source.FEscapeExp, this));
}

bool TkrSqlCPLike::Equals(const TkrSqlNode& aNode) const {
    if (!aNode.Is<TkrSqlCPLike>()) return false;
    const auto& other = static_cast<const TkrSqlCPLike&>(aNode);
    return FIgnoreCase == other.FIgnoreCase && FNegated == other.FNegated &&
           SameOpt(FSimpleExp.get(), other.FSimpleExp.get()) &&
           SameOpt(FPatternExp.get(), other.FPatternExp.get()) &&
           SameOpt(FEscapeExp.get(), other.FEscapeExp.get());
}

void TkrSqlCPLike::LoadFromStream(TkrSqlPSMReader& aStream) {
    // The escape is optional, so it is read as any node and its class checked by hand. Nothing is
    // cast before that check; release then hands ownership to the typed pointer.
    std::unique_ptr<TkrSqlNode> escape = aStream.ReadNodeOpt(this);
    if (escape && !escape->Is<TkrSqlSimpleExpression>())
        throw EkrInternalSQLException(u"Invalid class typecast");
    FIgnoreCase = aStream.ReadBool();
    FNegated = aStream.ReadBool();
    auto pattern = aStream.ReadNodeAs<TkrSqlSimpleExpression>(this);
    auto value = aStream.ReadNodeAs<TkrSqlSimpleExpression>(this);
    SetOperands(
        std::move(value), std::move(pattern),
        std::unique_ptr<TkrSqlSimpleExpression>(static_cast<TkrSqlSimpleExpression*>(escape.release())));
}

void TkrSqlCPLike::SaveToStream(TkrSqlPSMWriter& aStream) const {
    aStream.WriteNodeOpt(FEscapeExp.get());
    aStream.WriteBool(FIgnoreCase);
    aStream.WriteBool(FNegated);
    aStream.WriteNode(Need(FPatternExp));
    aStream.WriteNode(Need(FSimpleExp));
}

// IGNORE CASE is written at the end, after ESCAPE, and also appears when Simplify has taken an
// UPPER away, so the text shows the case rule in force.
std::u16string TkrSqlCPLike::ToString() const {
    std::u16string text =
        Need(FSimpleExp).ToString() + (FNegated ? u" NOT" : u"") + u" LIKE " + Need(FPatternExp).ToString();
    if (FEscapeExp) text += u" ESCAPE" + FEscapeExp->ToString();
    if (FIgnoreCase) text += u" IGNORE CASE";
    return text;
}

void TkrSqlCPLike::Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) {
    aCallback(*this, aUserData);
    TraverseOpt(FSimpleExp.get(), aCallback, aUserData, aIncludeNested);
    TraverseOpt(FPatternExp.get(), aCallback, aUserData, aIncludeNested);
    TraverseOpt(FEscapeExp.get(), aCallback, aUserData, aIncludeNested);
}

// --- TkrSqlCPSimilar
// ----------------------------------------------------------------------------------------

TkrSqlCPSimilar::TkrSqlCPSimilar(TkrSqlNode* aParent) : TkrSqlCP(aParent) {}
TkrSqlCPSimilar::~TkrSqlCPSimilar() = default;

// The compiled expression belongs to the old pattern and would otherwise go on answering for the
// new one.
void TkrSqlCPSimilar::SetOperands(std::unique_ptr<TkrSqlSimpleExpression> aValue,
                                  std::unique_ptr<TkrSqlSimpleExpression> aPattern) {
    FSimpleExp = std::move(aValue);
    FPatternExp = std::move(aPattern);
    RegEx.reset();
    TypeChecked = false;
}

// Dropping the expression here makes the next row compile it again and decide anew, from the
// pattern's present level, whether it may be kept.
void TkrSqlCPSimilar::CheckIfStatic(TkrSqlContext* aContext) {
    RegEx.reset();
    senHasStaticValue = WeakestLevelOf(aContext, {FSimpleExp.get(), FPatternExp.get()});
}

bool TkrSqlCPSimilar::IsRelationOnlyTo(std::u16string_view aTableName) {
    return QualifiedColumnOf(FSimpleExp.get(), aTableName) && !IsPlainColumn(FPatternExp.get());
}

bool TkrSqlCPSimilar::DependsOn(TkrSqlContext* aContext, const TkrSqlTableProxy& aTable) {
    return Need(FSimpleExp).DependsOn(aContext, aTable) || Need(FPatternExp).DependsOn(aContext, aTable);
}

void TkrSqlCPSimilar::CheckPredicateTypes(TkrSqlContext* aContext) {
    CheckPatternTypes(aContext, Need(FSimpleExp), Need(FPatternExp), u"SIMILAR", *this);
    TypeChecked = true;
}

os::Variant TkrSqlCPSimilar::GetValue(TkrSqlContext* aContext) {
    return TriStateToVariant(AsTriState(aContext));
}

TkrSqlTriStateBool TkrSqlCPSimilar::AsTriState(TkrSqlContext* aContext) {
    EnsureTypesChecked(aContext);
    const os::Variant& value = FOperand;
    Need(FSimpleExp).GetValueInto(aContext, FOperand);
    if (value.IsNull()) return tsbUnknown;
    // Keeps an expression for a varying pattern alive until the search at the end; regex is a
    // plain pointer into this or into RegEx.
    std::unique_ptr<TkrSqlRegularExpression> perRow;
    TkrSqlRegularExpression* regex = RegEx.get();
    if (regex == nullptr) {
        const os::Variant pattern = Need(FPatternExp).GetValue(aContext);
        if (pattern.IsNull()) return tsbUnknown;
        // Compiling is the costly step. A static pattern goes through it once, another one for
        // each row with a value.
        auto compiled = std::make_unique<TkrSqlRegularExpression>(pattern.AsString(), FIgnoreCase);
        // Taken before the move. Moving the owner leaves the object where it is, so the pointer
        // stays valid.
        regex = compiled.get();
        if (FPatternExp->HasStaticValue(aContext) == hsvYes)
            RegEx = std::move(compiled);
        else
            perRow = std::move(compiled);
    }
    // The value is searched with all its blanks, as no padding is removed here, unlike in LIKE. A
    // byte value ends in a type mismatch.
    return regex->Search(SearchedText(value, false, FTextScratch)) != FNegated ? tsbTrue : tsbFalse;
}

bool TkrSqlCPSimilar::Simplify(TkrSqlContext* aContext) {
    if (Need(FSimpleExp).Simplify(aContext) || Need(FPatternExp).Simplify(aContext)) return true;
    TkrSqlSimpleExpression* argument = nullptr;
    TkrSqlFac* factor = FSimpleExp->SingleFactor();
    // The same rewriting as in LIKE: UPPER(a) gives way to a with FIgnoreCase set, so a compiled
    // expression made for exact case must not be kept.
    if (factor != nullptr && factor->IsUpperExpr(argument) && argument != nullptr) {
        FSimpleExp = CloneNodeAs(*argument, this);
        FIgnoreCase = true;
        RegEx.reset();
        TypeChecked = false;
        return true;
    }
    return false;
}

void TkrSqlCPSimilar::Unbind() {
    // The kept expression rests on the pattern's value, which may be another at the next binding.
    RegEx.reset();
    Need(FPatternExp).Unbind();
    Need(FSimpleExp).Unbind();
}

bool TkrSqlCPSimilar::RefersTo(std::u16string_view aTableName) const {
    return Need(FSimpleExp).RefersTo(aTableName) || Need(FPatternExp).RefersTo(aTableName);
}

void TkrSqlCPSimilar::Assign(const TkrSqlNode& aSource) {
    if (!aSource.Is<TkrSqlCPSimilar>()) RaiseNotCompatible(aSource);
    const auto& source = static_cast<const TkrSqlCPSimilar&>(aSource);
    FIgnoreCase = source.FIgnoreCase;
    FNegated = source.FNegated;
    SetOperands(CloneOpt(source.FSimpleExp, this), CloneOpt(source.FPatternExp, this));
}

bool TkrSqlCPSimilar::Equals(const TkrSqlNode& aNode) const {
    if (!aNode.Is<TkrSqlCPSimilar>()) return false;
    const auto& other = static_cast<const TkrSqlCPSimilar&>(aNode);
    return FIgnoreCase == other.FIgnoreCase && FNegated == other.FNegated &&
           SameOpt(FSimpleExp.get(), other.FSimpleExp.get()) &&
           SameOpt(FPatternExp.get(), other.FPatternExp.get());
}

// Flags, pattern, value: the order differs from LIKE, which stores its escape first, so the two
// forms cannot be read by each other's loader.
void TkrSqlCPSimilar::LoadFromStream(TkrSqlPSMReader& aStream) {
    FIgnoreCase = aStream.ReadBool();
    FNegated = aStream.ReadBool();
    auto pattern = aStream.ReadNodeAs<TkrSqlSimpleExpression>(this);
    auto value = aStream.ReadNodeAs<TkrSqlSimpleExpression>(this);
    SetOperands(std::move(value), std::move(pattern));
}

void TkrSqlCPSimilar::SaveToStream(TkrSqlPSMWriter& aStream) const {
    aStream.WriteBool(FIgnoreCase);
    aStream.WriteBool(FNegated);
    aStream.WriteNode(Need(FPatternExp));
    aStream.WriteNode(Need(FSimpleExp));
}

std::u16string TkrSqlCPSimilar::ToString() const {
    return Need(FSimpleExp).ToString() + (FNegated ? u" NOT" : u"") + u" SIMILAR TO " +
           Need(FPatternExp).ToString() + (FIgnoreCase ? u" IGNORE CASE" : u"");
}

void TkrSqlCPSimilar::Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) {
    aCallback(*this, aUserData);
    TraverseOpt(FSimpleExp.get(), aCallback, aUserData, aIncludeNested);
    TraverseOpt(FPatternExp.get(), aCallback, aUserData, aIncludeNested);
}

}  // namespace kr
