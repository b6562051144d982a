/*
 * Gives expression nodes their common base behaviour, along with helpers for quoting, upper-casing
 * and finding out whether a node depends on a table. Types and static values are worked out on
 * first request and then kept: GetType calls CheckType until TypeKnown is set, and HasStaticValue
 * calls CheckIfStatic while the state is hsvUnchecked. A factor's operator and sign are stored in
 * a fixed order that loading and saving share.
 */
#include "engine/sql/expr/expr_node.h"

#include "engine/dictionary/locale_descriptor.h"
#include "engine/foundation/assertions.h"
#include "engine/sql/expr/value_rules.h"
#include "engine/sql/parser/token_list.h"
#include "engine/sql/tree/psm_stream.h"
#include "engine/sql/tree/sql_field_ref.h"
#include "platform/unicode.h"

namespace kr {

namespace {
constexpr std::u16string_view kUnit = u"krsqlCondExp";
}

std::u16string QuoteWideText(std::u16string_view aText) {
    std::u16string text;
    text.reserve(aText.size() + 2);
    text += u'\'';
    for (char16_t c : aText) {
        // A quote inside the text is doubled, so it's becomes 'it''s' and the literal does not end
        // early.
        if (c == u'\'') text += u'\'';
        text += c;
    }
    text += u'\'';
    return text;
}

bool krNodeDependsOn(TkrSqlNode& aNode, TkrSqlContext* aContext, const TkrSqlTableProxy& aTable) {
    TkrSqlNode* const select = aNode.OwnerSelect();
    bool depends = false;
    aNode.Traverse(
        [&](TkrSqlNode& aVisited, void*) {
            // Returning early only skips the work: the traversal itself runs on, and the first
            // dependency found stays the answer.
            if (depends || !aVisited.Is<TkrSqlFieldRef>()) return;
            auto& reference = static_cast<TkrSqlFieldRef&>(aVisited);
            // References of nested selects are visited too, but one whose type is not yet known is
            // passed over and counts as no dependency. Those of the node's own select are always
            // asked.
            if (reference.OwnerSelect() != select && !reference.TypeKnown()) return;
            depends = reference.DependsOn(aContext, aTable);
        },
        nullptr, true);
    return depends;
}

std::u16string LocaleUpperCase(std::u16string_view aText, const TkrLocaleDescriptor* aDesc) {
    // A missing descriptor and one with locale 0 are treated alike.
    const uint32_t lcid = aDesc != nullptr && aDesc->Locale() != 0 ? aDesc->Locale() : 2048u;
    return os::ToUpper(aText, lcid);
}

// --- TkrSqlExprNode -------------------------------------------------------------------------------------

void TkrSqlExprNode::RaiseOperandMismatch(const TTokenRecord* aOperatorToken,
                                          std::u16string_view aText) const {
    std::u16string text = u"Operator/operand mismatch ";
    if (aOperatorToken != nullptr) text += TokenRecLocation(aOperatorToken);
    text += u" [";
    text += aText;
    text += u"]";
    RaiseStatementError(text);
}

// --- TkrSqlExprNodeList ---------------------------------------------------------------------------------

TkrSqlHasStaticValue TkrSqlExprNodeList::HasStaticValue(TkrSqlContext* aContext) {
    if (senlHasStaticValue == hsvUnchecked) CheckIfStatic(aContext);
    return senlHasStaticValue;
}

// --- TkrSqlFac ------------------------------------------------------------------------------------------

os::DateTime TkrSqlFac::AddIntervalTo(TkrSqlContext*, os::DateTime) { krAssertionFailure(kUnit, __LINE__); }

// Like AddIntervalTo, this ends in an assertion; a factor that can be used as an interval must
// override both.
os::DateTime TkrSqlFac::SubtractIntervalFrom(TkrSqlContext*, os::DateTime) {
    krAssertionFailure(kUnit, __LINE__);
}

// Evaluates the whole factor, so it costs as much as GetValue and can raise the same errors.
bool TkrSqlFac::IsNull(TkrSqlContext* aContext) { return GetValue(aContext).IsNull(); }

TkrFieldType TkrSqlFac::GetType(TkrSqlContext* aContext) {
    if (!TypeKnown) CheckType(aContext);
    return FType;
}

void TkrSqlFac::LoadFromStream(TkrSqlPSMReader& aStream) {
    const int32_t mulOp = aStream.ReadInt();
    // The number is checked before the cast, so a damaged stream raises with the factor's operator
    // and sign still unchanged.
    if (mulOp != moMul && mulOp != moDiv)
        throw EkrInternalSQLException(u"Invalid operator in a stored factor: %d", {mulOp});
    FMulOp = static_cast<TkrSqlMulOp>(mulOp);
    FUnaryMinus = aStream.ReadBool();
}

void TkrSqlFac::SaveToStream(TkrSqlPSMWriter& aStream) const {
    aStream.WriteInt(FMulOp);
    aStream.WriteBool(FUnaryMinus);
}

std::u16string TkrSqlFac::ToString() const { return FUnaryMinus ? u" - " : u""; }

// The type is not copied: FType and TypeKnown stay those of the target.
void TkrSqlFac::AssignFactorBase(const TkrSqlFac& aSource) {
    FMulOp = aSource.FMulOp;
    FUnaryMinus = aSource.FUnaryMinus;
    FMulOpTok = aSource.FMulOpTok;
}

os::Variant TkrSqlFac::ApplyUnaryMinus(os::Variant aValue) const {
    ApplyUnaryMinusTo(aValue);
    return aValue;
}

void TkrSqlFac::SetCheckedType(TkrFieldType aType) {
    FType = aType;
    // TypeKnown is set only after this check, so a minus before a non-number raises again on the
    // next GetType instead of passing as a known type.
    if (FUnaryMinus && !IsNumberType(aType)) RaiseOperandMismatch(nullptr, ToString());
    TypeKnown = true;
}

}  // namespace kr
