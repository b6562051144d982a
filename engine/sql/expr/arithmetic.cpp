/*
 * Evaluates and describes the arithmetic part of an SQL expression tree: a simple expression joins
 * terms by +, - and ||, and a term joins factors by * and /. Each operand carries the operator
 * that stands before it, so evaluation starts from operand 0 and reads operators from index 1 on.
 * The result type is worked out from the operands on first request and cached until the operand
 * list changes or Unbind is called. CombineInto then folds the values from left to right inside
 * the caller's variant and stops at the first NULL. Questions about a column, literal or parameter
 * are passed down when the expression is one lone factor, while the other queries ask the factors
 * in turn.
 */
#include "engine/sql/expr/arithmetic.h"

#include "engine/foundation/assertions.h"
#include "engine/sql/expr/conditions.h"
#include "engine/sql/expr/factors.h"
#include "engine/sql/expr/parameters.h"
#include "engine/sql/expr/value_rules.h"
#include "engine/sql/expr/variant_arithmetic.h"
#include "engine/sql/parser/token_list.h"
#include "engine/sql/tree/psm_stream.h"

namespace kr {

namespace {
// The unit name passed with the line number to krAssertionFailure throughout this code.
constexpr std::u16string_view kUnit = u"krsqlCondExp";

// Covers just the two kinds that are joined as raw bytes. Memo kinds are left out, so their values
// take the string path in CombineInto; IsBLOBExpression counts them as well.
bool IsBlobKind(TkrFieldType aType) noexcept { return aType == krtBlob || aType == krtBlobGraphic; }

// Copies a child node and hands it back as its concrete type, owned by the caller.
template <class Node>
std::unique_ptr<Node> CloneAs(const Node& aSource, TkrSqlNode* aParent) {
    std::unique_ptr<TkrSqlNode> node = aSource.Clone(aParent);
    // Tested before release(), so the copy still has an owner if the assertion throws.
    if (!node->template Is<Node>()) krAssertionFailure(kUnit, __LINE__);
    return std::unique_ptr<Node>(static_cast<Node*>(node.release()));
}
}  // namespace

// --- TkrSqlTerm -----------------------------------------------------------------------------------------

TkrSqlTerm::~TkrSqlTerm() = default;

// Takes ownership and answers a borrowed pointer. It stays valid while the factor is in the list,
// because growth of the list moves the owning pointers and not the factors.
TkrSqlFac* TkrSqlTerm::AddFactor(std::unique_ptr<TkrSqlFac> aFactor) {
    if (aFactor == nullptr) krAssertionFailure(kUnit, __LINE__);
    FactorList.push_back(std::move(aFactor));
    TypeKnown = false;
    return FactorList.back().get();
}

// A lone factor may have any type and passes it on unchanged. With two or more, each must be a
// number, and the type is widened pair by pair from the left. TypeKnown is set last, so a check
// that raises is repeated on the next GetType.
void TkrSqlTerm::CheckFactorTypes(TkrSqlContext* aContext) {
    if (FactorList.empty()) krAssertionFailure(kUnit, __LINE__);
    FType = FactorList[0]->GetType(aContext);
    for (size_t i = 1; i < FactorList.size(); ++i) {
        TkrSqlFac& factor = *FactorList[i];
        // The first factor is tested only once a second one exists: 'abc' alone is a valid term,
        // 'abc' * 2 is not. The error can then point at the operator token, which belongs to the
        // second factor.
        if (i == 1 && !IsNumberType(FType)) RaiseOperandMismatch(factor.MulOpTok(), ToString());
        const TkrFieldType type = factor.GetType(aContext);
        if (!IsNumberType(type)) RaiseOperandMismatch(factor.MulOpTok(), ToString());
        FType = CommonNumericType(FType, type);
    }
    TypeKnown = true;
}

// The cached type is not tied to aContext: a different context gets the same answer until Unbind
// or a change of the list.
TkrFieldType TkrSqlTerm::GetType(TkrSqlContext* aContext) {
    if (!TypeKnown) CheckFactorTypes(aContext);
    return FType;
}

void TkrSqlTerm::CombineInto(TkrSqlContext* aContext, os::Variant& aValue) {
    HasStaticValue(aContext);
    if (FactorList.empty()) krAssertionFailure(kUnit, __LINE__);
    os::Variant& value = aValue;
    FactorList[0]->GetValueInto(aContext, value);
    os::Variant operand;
    // Once the value is NULL, the remaining factors are not evaluated, so NULL / 0 answers NULL
    // and does not raise the division error.
    for (size_t i = 1; i < FactorList.size() && !value.IsNull(); ++i) {
        TkrSqlFac& factor = *FactorList[i];
        factor.GetValueInto(aContext, operand);
        if (operand.IsNull()) {
            value.SetNull();
            break;
        }
        // Empty is a variant state apart from NULL. It means that an operand produced no value at
        // all, so it raises instead of turning the result into NULL.
        if (operand.IsEmpty() || value.IsEmpty()) throw EkrInternalSQLException(u"Operand is empty.");
        if (factor.MulOp() == moMul) {
            krVarMulBy(value, operand);
        } else {
            if (krVarIsZero(operand))
                throw EkrInternalSQLException(u"Division by 0.\rOperand source: " + factor.ToString());
            // The kind of division is chosen at each step from the running value and the operand,
            // not from the term's type. Both must be integers for krVarIntDiv.
            value = krVarIsInteger(value) && krVarIsInteger(operand) ? krVarIntDiv(value, operand)
                                                                     : krVarDiv(value, operand);
        }
    }
}

// For krtBCD, multiplication adds the decimals and division sets them to 4, with the final answer
// capped at 4: decimals 2 and 1 multiplied give 3, 3 and 3 give 6 and so 4. Other types take the
// largest count among the factors.
int32_t TkrSqlTerm::GetDecimals(TkrSqlContext* aContext) {
    const TkrFieldType type = GetType(aContext);
    int32_t decimals = FactorList[0]->GetDecimals(aContext);
    if (type == krtBCD) {
        for (size_t i = 1; i < FactorList.size(); ++i)
            decimals = FactorList[i]->MulOp() == moMul ? decimals + FactorList[i]->GetDecimals(aContext) : 4;
        return std::min(decimals, 4);
    }
    for (size_t i = 1; i < FactorList.size(); ++i)
        decimals = std::max(decimals, FactorList[i]->GetDecimals(aContext));
    return decimals;
}

// Outside the BCD types the first factor's size stands for the term. For BCD the largest size
// wins, and a factor of another type counts as 20.
int32_t TkrSqlTerm::GetSize(TkrSqlContext* aContext) {
    const TkrFieldType type = GetType(aContext);
    if (type != krtBCD && type != krtFmtBCD) return FactorList[0]->GetSize(aContext);
    int32_t size = 0;
    for (const auto& factor : FactorList) {
        const TkrFieldType factorType = factor->GetType(aContext);
        size =
            std::max(size, factorType == krtBCD || factorType == krtFmtBCD ? factor->GetSize(aContext) : 20);
    }
    // Decimals use up part of the 20 places: a term with 4 decimals reports a size of at most 16,
    // one with 2 at most 18.
    if (type == krtBCD) size = std::min(size, 20 - GetDecimals(aContext));
    return size;
}

// A product or quotient is a number and has no locale, so only a lone factor can supply one.
const TkrLocaleDescriptor* TkrSqlTerm::GetLocaleDesc(TkrSqlContext* aContext) {
    return FactorList.size() == 1 ? FactorList[0]->GetLocaleDesc(aContext) : nullptr;
}

std::u16string TkrSqlTerm::GetTitle(bool aQualified) const {
    return FactorList.size() == 1 ? FactorList[0]->GetTitle(aQualified) : u"EXPR";
}

// The level drops to hsvNo before the operands are asked, so a walk ended by an exception leaves
// the term marked as not static. WeakestLevel draws the factors one at a time until the callback
// answers nullptr.
void TkrSqlTerm::CheckIfStatic(TkrSqlContext* aContext) {
    senHasStaticValue = hsvNo;
    size_t i = 0;
    senHasStaticValue = WeakestLevel(aContext, [&]() -> TkrSqlExprNode* {
        return i < FactorList.size() ? FactorList[i++].get() : nullptr;
    });
}

// Only a lone factor can make the term an aggregate: SUM(x) is one, SUM(x) * 2 is not, although it
// contains one.
bool TkrSqlTerm::IsAggregate(bool aStrict) const {
    return FactorList.size() == 1 && FactorList[0]->IsAggregate(aStrict);
}

// The primary can be handed up only from a lone factor. Inside a product it is refused, and
// nullptr is the answer when no factor has one.
TkrSqlCPContains* TkrSqlTerm::GetContainsPrimary() {
    if (FactorList.size() == 1) return FactorList[0]->GetContainsPrimary();
    for (auto& factor : FactorList)
        if (factor->GetContainsPrimary() != nullptr) krRefuseContainsInOr();
    return nullptr;
}

void TkrSqlTerm::MatchFactorTypes(TkrSqlContext* aContext, TkrFieldType aExpectedType) {
    for (auto& factor : FactorList) factor->MatchType(aContext, aExpectedType);
}

// Stops at the first factor that reports a change and leaves the later ones for another call, so a
// complete simplification means calling until the answer is false.
bool TkrSqlTerm::SimplifyFactors(TkrSqlContext* aContext) {
    for (auto& factor : FactorList)
        if (factor->Simplify(aContext)) return true;
    return false;
}

// The cached type came from bound factors, so it has to go together with their bindings.
void TkrSqlTerm::Unbind() {
    TypeKnown = false;
    for (auto& factor : FactorList) factor->Unbind();
}

// Makes a deep copy whose factors have this term as parent. The source must be another node,
// because the list is emptied before copying starts.
void TkrSqlTerm::Assign(const TkrSqlNode& aSource) {
    if (!aSource.Is<TkrSqlTerm>()) RaiseNotCompatible(aSource);
    const auto& source = static_cast<const TkrSqlTerm&>(aSource);
    FactorList.clear();
    for (const auto& factor : source.FactorList) FactorList.push_back(CloneAs(*factor, this));
    FAddOp = source.FAddOp;
    FAddOpTok = source.FAddOpTok;
    TypeKnown = false;
}

// Compares in order, so a * b and b * a differ. The leading add operator counts too, even for the
// first term of an expression, but its token and the cached type do not.
bool TkrSqlTerm::Equals(const TkrSqlNode& aNode) const {
    if (!aNode.Is<TkrSqlTerm>()) return false;
    const auto& other = static_cast<const TkrSqlTerm&>(aNode);
    if (other.FAddOp != FAddOp || other.FactorList.size() != FactorList.size()) return false;
    for (size_t i = 0; i < FactorList.size(); ++i)
        if (!NodesIdentical(FactorList[i].get(), other.FactorList[i].get())) return false;
    return true;
}

// Reads in the order SaveToStream writes: add operator, factor count, factors. FAddOpTok is not
// part of the stored form.
void TkrSqlTerm::LoadFromStream(TkrSqlPSMReader& aStream) {
    const int32_t addOp = aStream.ReadInt();
    // Checked before the cast so that no value outside the enumeration reaches the switches over
    // AddOp, which have no default branch. The test relies on aoPlus and aoConcat being the ends
    // of the range.
    if (addOp < aoPlus || addOp > aoConcat)
        throw EkrInternalSQLException(u"Invalid operator in a stored term: %d", {addOp});
    FAddOp = static_cast<TkrSqlAddOp>(addOp);
    const int32_t count = aStream.ReadCount(6);
    if (count == 0) throw EkrInternalSQLException(u"A stored term has no factor");
    FactorList.clear();
    for (int32_t i = 0; i < count; ++i) FactorList.push_back(aStream.ReadNodeAs<TkrSqlFac>(this));
    TypeKnown = false;
}

void TkrSqlTerm::SaveToStream(TkrSqlPSMWriter& aStream) const {
    aStream.WriteInt(FAddOp);
    aStream.WriteInt(static_cast<int32_t>(FactorList.size()));
    for (const auto& factor : FactorList) aStream.WriteNode(*factor);
}

std::u16string TkrSqlTerm::ToString() const {
    std::u16string text;
    for (size_t i = 0; i < FactorList.size(); ++i) {
        if (i > 0) text += FactorList[i]->MulOp() == moMul ? u" * " : u" / ";
        text += FactorList[i]->ToString();
    }
    return text;
}

// Visits the term before its factors, so a callback sees each parent ahead of its children.
void TkrSqlTerm::Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) {
    aCallback(*this, aUserData);
    for (auto& factor : FactorList) factor->Traverse(aCallback, aUserData, aIncludeNested);
}

// --- TkrSqlSimpleExpression -----------------------------------------------------------------------------

TkrSqlSimpleExpression::~TkrSqlSimpleExpression() = default;

TkrSqlTerm* TkrSqlSimpleExpression::AddTerm(std::unique_ptr<TkrSqlTerm> aTerm) {
    if (aTerm == nullptr) krAssertionFailure(kUnit, __LINE__);
    TermList.push_back(std::move(aTerm));
    TypeKnown = false;
    return TermList.back().get();
}

// The first term sets the type, and the operator of the second term decides whether that type may
// start the expression. Each later term is then checked against the type reached so far. A lone
// term skips all of this and keeps its own type.
void TkrSqlSimpleExpression::CheckOperandTypes(TkrSqlContext* aContext) {
    if (TermList.empty()) krAssertionFailure(kUnit, __LINE__);
    FType = TermList[0]->GetType(aContext);
    if (TermList.size() > 1) {
        const TkrSqlTerm& second = *TermList[1];
        const TkrFieldType secondType = TermList[1]->GetType(aContext);
        bool temporalDifference = false;
        bool firstOk = false;
        switch (second.AddOp()) {
            case aoPlus:
                firstOk = IsAddableType(FType);
                break;
            case aoMinus:
                firstOk = IsNumberType(FType) || IsTemporalType(FType);
                // A date minus a date is a number, so the type changes here, before the loop. In
                // d1 - d2 + 1 the last term is then checked as plain numeric arithmetic.
                if (IsTemporalType(FType) && IsTemporalType(secondType)) {
                    temporalDifference = true;
                    FType = krtDouble;
                }
                break;
            case aoConcat:
                firstOk = IsCharacterOrBlobType(FType);
                break;
        }
        if (!firstOk) RaiseOperandMismatch(second.AddOpTok(), ToString());
        // Each concatenated term is compared with the first term's locale, not with that of its
        // neighbour.
        const TkrLocaleDescriptor* firstLocale = TermList[0]->GetLocaleDesc(aContext);
        for (size_t i = 1; i < TermList.size(); ++i) {
            TkrSqlTerm& term = *TermList[i];
            const TkrFieldType c = term.GetType(aContext);
            if (term.AddOp() == aoConcat) {
                if (IsCharacterType(c)) {
                    if (!IsCharacterType(FType)) RaiseOperandMismatch(term.AddOpTok(), ToString());
                    if (!CanCompareLocaleDescs(firstLocale, term.GetLocaleDesc(aContext)))
                        throw EkrInternalSQLException(u"Incompatible locale information in concatenation");
                } else if (!((c == krtBlob && FType == krtBlob) ||
                             (c == krtBlobGraphic && FType == krtBlobGraphic))) {
                    // Binary operands must match exactly: krtBlob joins only krtBlob, and
                    // krtBlobGraphic only krtBlobGraphic.
                    RaiseOperandMismatch(term.AddOpTok(), ToString());
                }
            } else {
                // Lets the second date of a date difference through. The exemption holds for index
                // 1 alone, so a third date gets no such pass.
                const bool temporalOperand = i == 1 && temporalDifference;
                bool ok = IsAddendType(c) || c == krtInterval || temporalOperand;
                // While the running type is temporal, only an interval may follow: a date plus an
                // interval passes, a date plus 1 raises.
                if (IsTemporalType(FType) && c != krtInterval) ok = false;
                if (!ok) RaiseOperandMismatch(term.AddOpTok(), ToString());
            }
            // Only number pairs and character pairs widen the type. In other accepted pairs it
            // stays as it was, so a date plus an interval remains a date.
            if (IsNumberType(c) && IsNumberType(FType))
                FType = CommonNumericType(FType, c);
            else if (IsCharacterType(c) && IsCharacterType(FType))
                FType = CommonCharacterType(FType, c);
        }
    }
    TypeKnown = true;
}

TkrFieldType TkrSqlSimpleExpression::GetType(TkrSqlContext* aContext) {
    if (!TypeKnown) CheckOperandTypes(aContext);
    return FType;
}

void TkrSqlSimpleExpression::CombineInto(TkrSqlContext* aContext, os::Variant& aValue) {
    HasStaticValue(aContext);
    if (TermList.empty()) krAssertionFailure(kUnit, __LINE__);
    os::Variant& value = aValue;
    TermList[0]->GetValueInto(aContext, value);
    if (!value.IsNull() && TermList.size() > 1) {
        os::Variant operand;
        // This is the type of the whole expression, not of the partial value. A lone term never
        // gets here and needs no type check to be evaluated.
        const TkrFieldType r = GetType(aContext);
        for (size_t i = 1; i < TermList.size(); ++i) {
            TkrSqlTerm& term = *TermList[i];
            const TkrFieldType t = term.GetType(aContext);
            // An interval is never read as a value of its own. Its factor receives the current
            // date and answers the shifted one, so the step bypasses the NULL test and the
            // operator switch below.
            if (IsTemporalType(r) && t == krtInterval && term.AddOp() != aoConcat) {
                if (term.FactorCount() == 0) krAssertionFailure(kUnit, __LINE__);
                const os::DateTime target = value.AsDate();
                value = os::Variant::FromDate(term.AddOp() == aoPlus
                                                  ? term.Factor(0)->AddIntervalTo(aContext, target)
                                                  : term.Factor(0)->SubtractIntervalFrom(aContext, target));
                continue;
            }
            term.GetValueInto(aContext, operand);
            // One NULL term makes the whole result NULL, concatenation included: 'a' || NULL is
            // NULL, not 'a'. The terms after it are not evaluated.
            if (operand.IsNull()) {
                value.SetNull();
                break;
            }
            // Either side being binary is enough, and + then joins bytes just as || does.
            const bool binary = IsBlobKind(r) || IsBlobKind(t);
            switch (term.AddOp()) {
                case aoPlus:
                    if (binary)
                        value = ConcatBinaryValues(value, operand);
                    else
                        krVarAddTo(value, operand);
                    break;
                case aoMinus:
                    // Date differences arrive here as well as numbers, since only interval
                    // operands left the loop body earlier.
                    krVarSubFrom(value, operand);
                    break;
                case aoConcat:
                    value = binary ? ConcatBinaryValues(value, operand)
                                   : os::Variant(value.AsString() + operand.AsString());
                    break;
            }
        }
    }
}

// Adds up the terms whatever the operator: sizes 10 and 5 give 15, which is the room a
// concatenation needs.
int32_t TkrSqlSimpleExpression::GetSize(TkrSqlContext* aContext) {
    int32_t size = 0;
    for (auto& term : TermList) size += term->GetSize(aContext);
    return size;
}

// In a character expression one term with 0 makes the result 0 for good: 3, 0, 5 gives 0.
// Otherwise the largest count wins: 2, 0, 4 gives 4. The expression must have a term, as the first
// is read without a check.
int32_t TkrSqlSimpleExpression::GetDecimals(TkrSqlContext* aContext) {
    int32_t decimals = TermList[0]->GetDecimals(aContext);
    const bool character = IsCharacterType(GetType(aContext));
    for (size_t i = 1; i < TermList.size(); ++i) {
        const int32_t d = TermList[i]->GetDecimals(aContext);
        decimals = character && (d == 0 || decimals == 0) ? 0 : std::max(decimals, d);
    }
    return decimals;
}

// Checks the terms for any operator, whereas CheckOperandTypes looks at locales only for ||. On
// success the first term's locale stands for the expression.
const TkrLocaleDescriptor* TkrSqlSimpleExpression::GetLocaleDesc(TkrSqlContext* aContext) {
    const TkrLocaleDescriptor* first = TermList[0]->GetLocaleDesc(aContext);
    for (size_t i = 1; i < TermList.size(); ++i)
        if (!CanCompareLocaleDescs(first, TermList[i]->GetLocaleDesc(aContext)))
            throw EkrInternalSQLException(u"Incompatible locales in expression:%s", {ToString()});
    return first;
}

std::u16string TkrSqlSimpleExpression::GetTitle(bool aQualified) const {
    return TermList.size() == 1 ? TermList[0]->GetTitle(aQualified) : u"EXPR";
}

// The literal test comes first, so a bare NULL is not Boolean whatever type it reports.
bool TkrSqlSimpleExpression::IsBoolean(TkrSqlContext* aContext) {
    return !IsNullLiteral() && GetType(aContext) == krtBoolean;
}

// Asks the terms and not the result type, so one blob or memo term among others is enough.
bool TkrSqlSimpleExpression::IsBLOBExpression(TkrSqlContext* aContext) {
    for (auto& term : TermList) {
        const TkrFieldType type = term->GetType(aContext);
        if (type == krtBlob || type == krtBlobMemo || type == krtBlobGraphic || type == krtBlobWideMemo)
            return true;
    }
    return false;
}

void TkrSqlSimpleExpression::MatchType(TkrSqlContext* aContext, TkrFieldType aExpectedType) {
    for (auto& term : TermList) term->MatchFactorTypes(aContext, aExpectedType);
}

bool TkrSqlSimpleExpression::Simplify(TkrSqlContext* aContext) {
    for (auto& term : TermList)
        if (term->SimplifyFactors(aContext)) return true;
    return false;
}

void TkrSqlSimpleExpression::Unbind() {
    TypeKnown = false;
    for (auto& term : TermList) term->Unbind();
}

// Works as in TkrSqlTerm: hsvNo holds during the walk, then the weakest level among the terms
// replaces it.
void TkrSqlSimpleExpression::CheckIfStatic(TkrSqlContext* aContext) {
    senHasStaticValue = hsvNo;
    size_t i = 0;
    senHasStaticValue = WeakestLevel(
        aContext, [&]() -> TkrSqlExprNode* { return i < TermList.size() ? TermList[i++].get() : nullptr; });
}

// Each term must itself be an aggregate: SUM(a) + SUM(b) qualifies, SUM(a) * 2 + SUM(b) does not.
// An expression without terms answers false.
bool TkrSqlSimpleExpression::IsAggregate(bool aStrict) const {
    for (const auto& term : TermList)
        if (!term->IsAggregate(aStrict)) return false;
    return !TermList.empty();
}

TkrSqlCPContains* TkrSqlSimpleExpression::GetContainsPrimary() {
    if (TermList.size() == 1) return TermList[0]->GetContainsPrimary();
    for (auto& term : TermList)
        if (term->GetContainsPrimary() != nullptr) krRefuseContainsInOr();
    return nullptr;
}

// The gate for the single-operand questions below: nullptr unless there is exactly one term with
// exactly one factor. A unary minus does not count as an operator here, so -x still passes.
TkrSqlFac* TkrSqlSimpleExpression::SingleFactor() const {
    return TermList.size() == 1 && TermList[0]->FactorCount() == 1 ? TermList[0]->Factor(0) : nullptr;
}

bool TkrSqlSimpleExpression::IsLiteral() const {
    const TkrSqlFac* f = SingleFactor();
    return f != nullptr && f->IsLiteral();
}

bool TkrSqlSimpleExpression::IsNullLiteral() const {
    const TkrSqlFac* f = SingleFactor();
    return f != nullptr && f->IsNullLiteral();
}

bool TkrSqlSimpleExpression::IsParameter() const {
    const TkrSqlFac* f = SingleFactor();
    return f != nullptr && f->Is<TkrSqlFacParm>();
}

// When the expression is not a lone factor, both names are left untouched, so read them only after
// a true answer.
bool TkrSqlSimpleExpression::IsColumn(std::u16string_view& aTableName,
                                      std::u16string_view& aColumnName) const {
    const TkrSqlFac* f = SingleFactor();
    return f != nullptr && f->IsColumn(aTableName, aColumnName);
}

// A negated column is refused because its value differs from the column's. The reference answered
// still belongs to the factor.
TkrSqlFieldRef* TkrSqlSimpleExpression::PlainReference() const {
    TkrSqlFac* f = SingleFactor();
    if (f == nullptr || !f->Is<TkrSqlFacColumn>() || f->UnaryMinus()) return nullptr;
    return static_cast<TkrSqlFacColumn*>(f)->FieldRef();
}

bool TkrSqlSimpleExpression::IsField(TkrSqlContext* aContext, TkrSqlFieldProxy*& aField) const {
    TkrSqlFac* f = SingleFactor();
    return f != nullptr && f->IsField(aContext, aField);
}

// Cleared up front, so a false answer for a longer expression cannot leave an old pointer with the
// caller.
bool TkrSqlSimpleExpression::IsFunction(TkrSqlContext* aContext, TkrSqlFac*& aFuncFac) const {
    aFuncFac = nullptr;
    TkrSqlFac* f = SingleFactor();
    return f != nullptr && f->IsFunction(aContext, aFuncFac);
}

bool TkrSqlSimpleExpression::IsLocalVariable(TkrSqlContext* aContext, std::u16string& aName) const {
    TkrSqlFac* f = SingleFactor();
    return f != nullptr && f->IsLocalVariable(aContext, aName);
}

// Reaches a lone factor only. In a longer expression nothing is changed and the answer is false.
bool TkrSqlSimpleExpression::AlterTableRef(std::u16string_view aNewTableName,
                                           std::u16string_view aNewColumnName) const {
    TkrSqlFac* f = SingleFactor();
    return f != nullptr && f->AlterTableRef(aNewTableName, aNewColumnName);
}

// Asks the factors directly under the terms and stops at the first match. Anything nested deeper
// is seen only through the factor's own answer. Without factors the result is false.
template <class Pred>
bool TkrSqlSimpleExpression::AnyFactor(Pred aPred) const {
    for (const auto& term : TermList)
        for (int32_t i = 0; i < term->FactorCount(); ++i)
            if (aPred(*term->Factor(i))) return true;
    return false;
}

bool TkrSqlSimpleExpression::HasFieldRef() const {
    return AnyFactor([](TkrSqlFac& f) { return f.HasFieldRef(); });
}
bool TkrSqlSimpleExpression::RefersTo(std::u16string_view aTableName) const {
    return AnyFactor([&](TkrSqlFac& f) { return f.RefersTo(aTableName); });
}
bool TkrSqlSimpleExpression::RefersTo(std::u16string_view aTableName, std::u16string_view aColumnName) const {
    return AnyFactor([&](TkrSqlFac& f) { return f.RefersTo2(aTableName, aColumnName); });
}
bool TkrSqlSimpleExpression::RefersToContextVars(TkrSqlContext* aContext) const {
    return AnyFactor([&](TkrSqlFac& f) { return f.RefersToContextVars(aContext); });
}
bool TkrSqlSimpleExpression::IsCorrelatedSubquery(TkrSqlContext* aContext) const {
    return AnyFactor([&](TkrSqlFac& f) { return f.IsCorrelatedSubquery(aContext); });
}
bool TkrSqlSimpleExpression::ContainsOuterReference(TkrSqlContext* aContext) const {
    return AnyFactor([&](TkrSqlFac& f) { return f.ContainsOuterReference(aContext); });
}
bool TkrSqlSimpleExpression::IsColumnRefExpr() const {
    return AnyFactor([](TkrSqlFac& f) { return f.IsColumnRefExpr(); });
}
// "All factors are" is asked as "no factor is not", which ends at the first exception and makes an
// empty expression answer true. The next two methods work the same way.
bool TkrSqlSimpleExpression::IsIndependent() const {
    return !AnyFactor([](TkrSqlFac& f) { return !f.IsIndependent(); });
}
bool TkrSqlSimpleExpression::IsDeterministic(TkrSqlContext* aContext, bool aWithinRow) const {
    return !AnyFactor([&](TkrSqlFac& f) { return !f.IsDeterministic(aContext, aWithinRow); });
}
bool TkrSqlSimpleExpression::AllColumnReferencesQualified(std::u16string_view aAliasName) const {
    return !AnyFactor([&](TkrSqlFac& f) { return !f.AllColumnReferencesQualified(aAliasName); });
}

void TkrSqlSimpleExpression::Assign(const TkrSqlNode& aSource) {
    if (!aSource.Is<TkrSqlSimpleExpression>()) RaiseNotCompatible(aSource);
    const auto& source = static_cast<const TkrSqlSimpleExpression&>(aSource);
    TermList.clear();
    for (const auto& term : source.TermList) TermList.push_back(CloneAs(*term, this));
    FLocation = source.FLocation;
    TypeKnown = false;
}

// FLocation is ignored, so the same expression written at two places in a statement counts as
// equal, although Assign does copy the location.
bool TkrSqlSimpleExpression::Equals(const TkrSqlNode& aNode) const {
    if (!aNode.Is<TkrSqlSimpleExpression>()) return false;
    const auto& other = static_cast<const TkrSqlSimpleExpression&>(aNode);
    if (other.TermList.size() != TermList.size()) return false;
    for (size_t i = 0; i < TermList.size(); ++i)
        if (!NodesIdentical(TermList[i].get(), other.TermList[i].get())) return false;
    return true;
}

void TkrSqlSimpleExpression::LoadFromStream(TkrSqlPSMReader& aStream) {
    const int32_t count = aStream.ReadCount(6);
    // Refused at load time because type checking and evaluation both assert that there is at least
    // one term.
    if (count == 0) throw EkrInternalSQLException(u"A stored expression has no term");
    TermList.clear();
    for (int32_t i = 0; i < count; ++i) TermList.push_back(aStream.ReadNodeAs<TkrSqlTerm>(this));
    TypeKnown = false;
}

void TkrSqlSimpleExpression::SaveToStream(TkrSqlPSMWriter& aStream) const {
    aStream.WriteInt(static_cast<int32_t>(TermList.size()));
    for (const auto& term : TermList) aStream.WriteNode(*term);
}

// Its text also goes into the type and locale errors raised above, so it must work on an
// expression whose types do not fit.
std::u16string TkrSqlSimpleExpression::ToString() const {
    std::u16string text;
    for (size_t i = 0; i < TermList.size(); ++i) {
        if (i > 0) {
            switch (TermList[i]->AddOp()) {
                case aoPlus:
                    text += u" + ";
                    break;
                case aoMinus:
                    text += u" - ";
                    break;
                case aoConcat:
                    text += u" || ";
                    break;
            }
        }
        text += TermList[i]->ToString();
    }
    return text;
}

void TkrSqlSimpleExpression::Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) {
    aCallback(*this, aUserData);
    for (auto& term : TermList) term->Traverse(aCallback, aUserData, aIncludeNested);
}

// --- TkrSqlSimpleExpressionList -------------------------------------------------------------------------

TkrSqlSimpleExpression* TkrSqlSimpleExpressionList::GetExpression(int32_t aIndex) const {
    TkrSqlNode* item = GetItem(aIndex);
    if (!item->Is<TkrSqlSimpleExpression>()) krAssertionFailure(kUnit, __LINE__);
    return static_cast<TkrSqlSimpleExpression*>(item);
}

// The list is as static as its weakest item, and an empty list is hsvYes. An item below hsvRow
// ends the walk and leaves the hsvNo set at the start. The comparisons rely on the levels being
// ordered from weak to strong.
void TkrSqlSimpleExpressionList::CheckIfStatic(TkrSqlContext* aContext) {
    senlHasStaticValue = hsvNo;
    TkrSqlHasStaticValue level = hsvYes;
    for (int32_t i = 0; i < Count(); ++i) {
        const TkrSqlHasStaticValue itemLevel = GetExpression(i)->HasStaticValue(aContext);
        if (itemLevel < hsvRow) return;
        if (itemLevel < level) level = itemLevel;
    }
    senlHasStaticValue = level;
}

// A parameter is accepted only when it is the whole item; inside a longer expression the item must
// be hsvYes by itself.
bool TkrSqlSimpleExpressionList::HasJustStaticsAndParms(TkrSqlContext* aContext) {
    for (int32_t i = 0; i < Count(); ++i) {
        TkrSqlSimpleExpression* item = GetExpression(i);
        if (item->HasStaticValue(aContext) != hsvYes && !item->IsParameter()) return false;
    }
    return true;
}

// Evaluates the items in order until one matches. NULL items are passed over, so false does not
// tell the caller whether the list held a NULL.
bool TkrSqlSimpleExpressionList::HoldsValue(TkrSqlContext* aContext, const os::Variant& aValue, bool aTrim) {
    for (int32_t i = 0; i < Count(); ++i) {
        os::Variant item = GetExpression(i)->GetValue(aContext);
        if (item.IsNull()) continue;
        // Only the item is trimmed, never aValue, so the caller must pass a value already trimmed.
        if (aTrim && item.IsString()) {
            const std::u16string text = item.AsString();
            // Cuts spaces and control characters from both ends: two spaces, "ab" and a tab give
            // first 2 and last 4, so "ab" remains. For three spaces first and last meet at 3, and
            // substr(3, 0) is a valid empty string.
            size_t first = 0, last = text.size();
            while (first < last && text[first] <= u' ') ++first;
            while (last > first && text[last - 1] <= u' ') --last;
            item = os::Variant(text.substr(first, last - first));
        }
        if (item == aValue) return true;
    }
    return false;
}

void TkrSqlSimpleExpressionList::MatchItemTypes(TkrSqlContext* aContext, TkrFieldType aExpectedType) {
    for (int32_t i = 0; i < Count(); ++i) GetExpression(i)->MatchType(aContext, aExpectedType);
}

// Like the expressions it calls, it returns after the first change, so later items wait for the
// next call.
bool TkrSqlSimpleExpressionList::SimplifyItems(TkrSqlContext* aContext) {
    for (int32_t i = 0; i < Count(); ++i)
        if (GetExpression(i)->Simplify(aContext)) return true;
    return false;
}

void TkrSqlSimpleExpressionList::Unbind() {
    for (int32_t i = 0; i < Count(); ++i) GetExpression(i)->Unbind();
}

std::unique_ptr<TkrSqlNode> TkrSqlSimpleExpressionList::Clone(TkrSqlNode* aParent) const {
    auto list = std::make_unique<TkrSqlSimpleExpressionList>(aParent);
    list->Assign(*this);
    return list;
}

}  // namespace kr
