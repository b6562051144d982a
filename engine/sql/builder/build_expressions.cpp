// Builder rules of value expressions: terms joined by +, - and ||, factors joined by * and /, an
// optional unary minus, literals of every kind, parameter markers and name references (columns, local
// variables, routine calls), built-in and aggregate functions (build_functions.cpp) and parenthesized
// conditions; scalar sub-queries are built by the query rules (build_queries.cpp). Primaries whose nodes
// are not built yet ("table.*" outside a selection item, and the built-in functions build_functions.cpp
// does not build yet) refuse the text with "Construct not supported yet: <construct> at line %d, pos %d".
#include "engine/foundation/assertions.h"
#include "engine/sql/builder/build_functions.h"
#include "engine/sql/builder/build_support.h"
#include "engine/sql/builder/sql_builder.h"
#include "engine/sql/expr/arithmetic.h"
#include "engine/sql/expr/expr_registry.h"
#include "engine/sql/expr/factors.h"
#include "engine/sql/expr/intervals.h"
#include "engine/sql/expr/parameters.h"
#include "engine/sql/expr/predicates.h"

namespace kr {

namespace {

constexpr std::u16string_view kUnit = u"build_expressions";

void ExpectCode(TkrSqlBuilder& aBuilder, int32_t aCode) {
    if (aBuilder.Code() != aCode) krAssertionFailure(kUnit, __LINE__);
}

[[noreturn]] void RefuseConstruct(std::u16string_view aConstruct, PTokenRecord aAt) {
    krRefuseConstruct(aConstruct, aAt);
}

// Rep1(A): A once, then again while the repetition goes on.
template <class F>
void Rep1(TkrSqlBuilder& aBuilder, F&& aItem) {
    ExpectCode(aBuilder, 1);
    aItem();
    while (aBuilder.RepNext()) aItem();
}

// Parameter: "?" or ":" Name (the name is read and not kept).
std::unique_ptr<TkrSqlFacParm> BuildParameter(TkrSqlBuilder& aBuilder, TkrSqlNode* aParent) {
    const bool named = aBuilder.Alt() != 0;
    aBuilder.Skip();
    if (named) aBuilder.Name();
    return std::make_unique<TkrSqlFacParm>(aParent);
}

TkrSqlIntervalDef DateTimeField(TkrSqlBuilder& aBuilder) {
    const int32_t field = aBuilder.Alt();
    aBuilder.Skip();
    return static_cast<TkrSqlIntervalDef>(iYear + field);
}

template <class Literal>
std::unique_ptr<TkrSqlLiteral> KeywordAndText(TkrSqlBuilder& aBuilder, TkrSqlNode* aParent) {
    auto literal = std::make_unique<Literal>(aParent);
    literal->SetValue(aBuilder.Take());
    return literal;
}

std::unique_ptr<TkrSqlLiteral> BuildLiteral(TkrSqlBuilder& aBuilder, TkrSqlNode* aParent) {
    switch (aBuilder.Alt()) {
        case 0: {  // StringLiteral: one or more segments, each optionally national
            auto literal = std::make_unique<TkrSQLStringLiteral>(aParent);
            Rep1(aBuilder, [&] {
                if (aBuilder.Opt()) {
                    aBuilder.Skip();
                    literal->SetIsUnicode(true);
                }
                literal->AddValue(aBuilder.Take());
            });
            return literal;
        }
        case 1: {  // UnsignedIntegerLiteral
            auto literal = std::make_unique<TkrSqlIntegerLiteral>(aParent);
            literal->FValue = static_cast<int64_t>(TkrSqlBuilder::UnsignedValue(aBuilder.Take(), INT64_MAX));
            return literal;
        }
        case 2: {  // FloatLiteral
            auto literal = std::make_unique<TkrSqlFloatLiteral>(aParent);
            literal->SetValue(aBuilder.Take());
            return literal;
        }
        case 3: {  // TRUE, FALSE, UNKNOWN
            auto literal = std::make_unique<TkrSqlBooleanLiteral>(aParent);
            const int32_t value = aBuilder.Alt();
            aBuilder.Skip();
            literal->FValue = value == 2 ? os::Variant::Null() : os::Variant(value == 0);
            return literal;
        }
        case 4:  // DATE 'text'
            aBuilder.Skip();
            return KeywordAndText<TkrSqlDateLiteral>(aBuilder, aParent);
        case 5:  // TIME 'text'
            aBuilder.Skip();
            return KeywordAndText<TkrSqlTimeLiteral>(aBuilder, aParent);
        case 6:  // DATETIME or TIMESTAMP 'text'
            aBuilder.Alt();
            aBuilder.Skip();
            return KeywordAndText<TkrSqlTimestampLiteral>(aBuilder, aParent);
        case 7: {  // INTERVAL [+|-] ('text' | parameter) field [TO field]
            auto literal = std::make_unique<TkrSqlIntervalLiteral>(aParent);
            aBuilder.Skip();
            if (aBuilder.Opt()) {
                literal->SetNegated(aBuilder.Alt() == 1);
                aBuilder.Skip();
            }
            if (aBuilder.Alt() == 0)
                literal->SetFactor(BuildParameter(aBuilder, literal.get()));
            else
                literal->SetValue(aBuilder.Take());
            literal->SetStartDef(DateTimeField(aBuilder));
            if (aBuilder.Opt()) {
                aBuilder.Skip();
                literal->SetEndDef(DateTimeField(aBuilder));
            }
            return literal;
        }
        case 8: {  // X 'hex' ['hex' ...] or [hex]
            auto literal = std::make_unique<TkrSqlBlobLiteral>(aParent);
            if (aBuilder.Alt() == 0) {
                aBuilder.Skip();
                Rep1(aBuilder, [&] { literal->AddValueNewFormat(aBuilder.Take()); });
            } else {
                literal->SetValueOldFormat(aBuilder.Take());
            }
            return literal;
        }
        case 9:  // GUID 'text'
            aBuilder.Skip();
            return KeywordAndText<TkrSqlGuidLiteral>(aBuilder, aParent);
        case 10: {  // U& 'text' ['text' ...] [UESCAPE 'c']
            auto literal = std::make_unique<TkrSqlUnicodeLiteral>(aParent);
            aBuilder.Skip(2);
            Rep1(aBuilder, [&] { literal->AddValue(aBuilder.Take()); });
            if (aBuilder.Opt()) {
                aBuilder.Skip();
                literal->SetEscape(aBuilder.Take());
            }
            return literal;
        }
        case 11:  // NULL
            aBuilder.Skip();
            return std::make_unique<TkrSqlNullLiteral>(aParent);
        default:
            krAssertionFailure(kUnit, __LINE__);
    }
}

bool InSelectionItem(const TkrSqlNode* aNode) {
    for (; aNode != nullptr; aNode = aNode->Parent())
        if (aNode->ClassName() == u"TkrSqlSelection") return true;
    return false;
}

// Factor: [-] ValuePrimary.
std::unique_ptr<TkrSqlFac> BuildFactor(TkrSqlBuilder& aBuilder, TkrSqlNode* aParent) {
    const bool minus = aBuilder.Opt();
    if (minus) aBuilder.Skip();
    const PTokenRecord at = aBuilder.NextToken();
    std::unique_ptr<TkrSqlFac> factor;
    switch (aBuilder.Alt()) {
        case 0: {
            auto literal = std::make_unique<TkrSqlFacLit>(aParent);
            literal->SetLiteral(BuildLiteral(aBuilder, literal.get()));
            factor = std::move(literal);
            break;
        }
        case 1: {  // a column, a local variable or a routine call
            auto column = std::make_unique<TkrSqlFacColumn>(aParent);
            std::unique_ptr<TkrSqlNode> reference =
                aBuilder.Build(TkrSqlProduction::NameReference, column.get());
            if (!reference->Is<TkrSqlFieldRef>()) krAssertionFailure(kUnit, __LINE__);
            // T.* stands only as a whole selection item, which the query rules check.
            if (static_cast<TkrSqlFieldRef&>(*reference).WasWildcard && !InSelectionItem(aParent))
                RefuseConstruct(u"all columns of a table", at);
            column->SetFieldRef(
                std::unique_ptr<TkrSqlFieldRef>(static_cast<TkrSqlFieldRef*>(reference.release())));
            factor = std::move(column);
            break;
        }
        case 2:
            factor = krBuildScalarFunction(aBuilder, aParent);
            break;
        case 3:
            factor = krBuildAggregateFunction(aBuilder, aParent);
            break;
        case 4: {  // ( SearchCondition ) or a scalar sub-query
            aBuilder.Skip();
            if (aBuilder.Alt() != 0) {
                factor = krBuildScalarSubquery(aBuilder, aParent);
                aBuilder.Skip();
                break;
            }
            auto parenthesized = std::make_unique<TkrSqlFacCond>(aParent);
            std::unique_ptr<TkrSqlNode> condition =
                aBuilder.Build(TkrSqlProduction::SearchCondition, parenthesized.get());
            if (!condition->Is<TkrSqlCondExp>()) krAssertionFailure(kUnit, __LINE__);
            parenthesized->SetCondition(
                std::unique_ptr<TkrSqlCondExp>(static_cast<TkrSqlCondExp*>(condition.release())));
            aBuilder.Skip();
            factor = std::move(parenthesized);
            break;
        }
        case 5:
            aBuilder.Skip();
            factor = std::make_unique<TkrSqlFacParm>(aParent);
            break;
        case 6:
            aBuilder.Skip();
            aBuilder.Name();
            factor = std::make_unique<TkrSqlFacParm>(aParent);
            break;
        default:
            krAssertionFailure(kUnit, __LINE__);
    }
    factor->SetUnaryMinus(minus);
    return factor;
}

// Term: factors joined by * and /.
std::unique_ptr<TkrSqlTerm> BuildTerm(TkrSqlBuilder& aBuilder, TkrSqlNode* aParent) {
    auto term = std::make_unique<TkrSqlTerm>(aParent);
    ExpectCode(aBuilder, 1);
    term->AddFactor(BuildFactor(aBuilder, term.get()));
    while (aBuilder.Code() == 2) {
        const TkrSqlMulOp op = aBuilder.Alt() == 0 ? moMul : moDiv;
        const PTokenRecord token = aBuilder.Take();
        ExpectCode(aBuilder, 1);
        TkrSqlFac* factor = term->AddFactor(BuildFactor(aBuilder, term.get()));
        factor->SetMulOp(op);
        factor->SetMulOpTok(token);
    }
    ExpectCode(aBuilder, 0);
    return term;
}

// ValueExpression: terms joined by +, - and ||.
std::unique_ptr<TkrSqlNode> BuildValueExpression(TkrSqlBuilder& aBuilder, TkrSqlNode* aParent) {
    krRegisterSqlExpressionNodeClasses();
    auto expression = std::make_unique<TkrSqlSimpleExpression>(aParent);
    expression->SetLocation(aBuilder.NextToken());
    ExpectCode(aBuilder, 1);
    expression->AddTerm(BuildTerm(aBuilder, expression.get()));
    while (aBuilder.Code() == 2) {
        const int32_t op = aBuilder.Alt();
        const PTokenRecord token = aBuilder.Take();
        ExpectCode(aBuilder, 1);
        TkrSqlTerm* term = expression->AddTerm(BuildTerm(aBuilder, expression.get()));
        term->SetAddOp(op == 0 ? aoPlus : op == 1 ? aoMinus : aoConcat);
        term->SetAddOpTok(token);
    }
    ExpectCode(aBuilder, 0);
    return expression;
}

}  // namespace

void krRegisterExpressionsRules(TkrSqlBuilderRules& aRules) {
    krRegisterSqlExpressionNodeClasses();
    aRules.SetProductionRule(TkrSqlProduction::ValueExpression, &BuildValueExpression);
}

}  // namespace kr
