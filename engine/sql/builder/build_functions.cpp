#include "engine/sql/builder/build_functions.h"

#include "engine/foundation/assertions.h"
#include "engine/sql/builder/build_data_type.h"
#include "engine/sql/builder/sql_builder.h"
#include "engine/sql/expr/aggregates.h"
#include "engine/sql/expr/case_function.h"
#include "engine/sql/expr/scalar_functions.h"

namespace kr {

namespace {

constexpr std::u16string_view kUnit = u"build_functions";

std::unique_ptr<TkrSqlSimpleExpression> ValueExpression(TkrSqlBuilder& aBuilder, TkrSqlNode* aParent) {
    std::unique_ptr<TkrSqlNode> node = aBuilder.Build(TkrSqlProduction::ValueExpression, aParent);
    if (!node->Is<TkrSqlSimpleExpression>()) krAssertionFailure(kUnit, __LINE__);
    return std::unique_ptr<TkrSqlSimpleExpression>(static_cast<TkrSqlSimpleExpression*>(node.release()));
}

// CaseResult: NULL (nullptr) or a value expression.
std::unique_ptr<TkrSqlSimpleExpression> CaseResult(TkrSqlBuilder& aBuilder, TkrSqlNode* aParent) {
    if (aBuilder.Alt() == 0) {
        aBuilder.Skip();
        return nullptr;
    }
    return ValueExpression(aBuilder, aParent);
}

// CAST ( CaseResult AS DataType ).
std::unique_ptr<TkrSqlSimpleFunc> Cast(TkrSqlBuilder& aBuilder, TkrSqlNode* aParent) {
    auto cast = std::make_unique<TkrSqlsfCast>(aParent);
    cast->SetLocation(aBuilder.Take());
    aBuilder.Skip();  // (
    cast->SetExp(CaseResult(aBuilder, cast.get()));
    aBuilder.Skip();  // AS
    TkrSqlDataType type = krBuildDataType(aBuilder, cast.get());
    cast->SetTarget(type.FieldType, type.Size, type.Decimals);
    cast->SetCharacterSet(type.CharacterSet);
    cast->SetCodePage(type.CodePage);
    cast->SetCollationName(type.CollationName);
    cast->SetLocale(type.Locale);
    cast->SetCompareFlags(std::move(type.CompareFlags));
    aBuilder.Skip();  // )
    return cast;
}

// CASE [operand] WHEN ... THEN ... [ELSE CaseResult] END.
std::unique_ptr<TkrSqlSimpleFunc> Case(TkrSqlBuilder& aBuilder, TkrSqlNode* aParent) {
    auto node = std::make_unique<TkrSqlsfCase>(aParent);
    aBuilder.Skip();  // CASE
    // Rep1 of clauses: a 1 before each clause, a 0 after the last.
    auto clauses = [&](auto&& aClause) {
        if (aBuilder.Code() != 1) krAssertionFailure(kUnit, __LINE__);
        do aClause();
        while (aBuilder.RepNext());
    };
    if (aBuilder.Alt() == 0) {  // simple form
        node->FCaseOperand = ValueExpression(aBuilder, node.get());
        node->FSimpleWhenClauseList = std::make_unique<TkrSqlSimpleWhenClauseList>(node.get());
        clauses([&] {
            auto clause = std::make_unique<TkrSqlSimpleWhenClause>(node.get());
            aBuilder.Skip();  // WHEN
            clause->FWhenExp = ValueExpression(aBuilder, clause.get());
            aBuilder.Skip();  // THEN
            clause->FThenExp = CaseResult(aBuilder, clause.get());
            node->FSimpleWhenClauseList->Add(std::move(clause));
        });
    } else {
        node->FWhenClauseList = std::make_unique<TkrSqlWhenClauseList>(node.get());
        clauses([&] {
            auto clause = std::make_unique<TkrSqlWhenClause>(node.get());
            aBuilder.Skip();  // WHEN
            std::unique_ptr<TkrSqlNode> condition =
                aBuilder.Build(TkrSqlProduction::SearchCondition, clause.get());
            if (!condition->Is<TkrSqlCondExp>()) krAssertionFailure(kUnit, __LINE__);
            clause->FWhenExp.reset(static_cast<TkrSqlCondExp*>(condition.release()));
            aBuilder.Skip();  // THEN
            clause->FThenExp = CaseResult(aBuilder, clause.get());
            node->FWhenClauseList->Add(std::move(clause));
        });
    }
    if (aBuilder.Opt()) {
        aBuilder.Skip();  // ELSE
        node->FElseExp = CaseResult(aBuilder, node.get());
    }
    aBuilder.Skip();  // END
    return node;
}

// COALESCE ( ValueExpression, ... ).
std::unique_ptr<TkrSqlSimpleFunc> Coalesce(TkrSqlBuilder& aBuilder, TkrSqlNode* aParent) {
    auto coalesce = std::make_unique<TkrSqlsfCoalesce>(aParent);
    aBuilder.Skip(2);
    aBuilder.List([&] { coalesce->AddArg(ValueExpression(aBuilder, coalesce.get())); });
    aBuilder.Skip();
    return coalesce;
}

// NULLIF ( ValueExpression , ValueExpression ).
std::unique_ptr<TkrSqlSimpleFunc> NullIf(TkrSqlBuilder& aBuilder, TkrSqlNode* aParent) {
    auto nullIf = std::make_unique<TkrSqlsfNullIf>(aParent);
    aBuilder.Skip(2);
    auto first = ValueExpression(aBuilder, nullIf.get());
    aBuilder.Skip();
    nullIf->SetArgs(std::move(first), ValueExpression(aBuilder, nullIf.get()));
    aBuilder.Skip();
    return nullIf;
}

}  // namespace

std::unique_ptr<TkrSqlFac> krBuildScalarFunction(TkrSqlBuilder& aBuilder, TkrSqlNode* aParent) {
    static constexpr std::u16string_view kNames[] = {
        u"CASE",   u"CAST",     u"CHARACTER_LENGTH", u"OCTET_LENGTH", u"COALESCE",    u"EXTRACT",
        u"NULLIF", u"POSITION", u"SUBSTRING",        u"OVERLAY",      u"SYSTEM_ROW#", u"TRIM"};
    auto factor = std::make_unique<TkrSqlFacFunc>(aParent);
    const PTokenRecord at = aBuilder.NextToken();
    const int32_t kind = aBuilder.Alt();
    switch (kind) {
        case 0:
            factor->SetScalarFunc(Case(aBuilder, factor.get()));
            break;
        case 1:
            factor->SetScalarFunc(Cast(aBuilder, factor.get()));
            break;
        case 4:
            factor->SetScalarFunc(Coalesce(aBuilder, factor.get()));
            break;
        case 5: {  // EXTRACT ( field FROM ValueExpression )
            auto extract = std::make_unique<TkrSqlsfExtract>(factor.get());
            aBuilder.Skip(2);
            extract->FXDef = static_cast<TkrSqlExtractDef>(edYear + aBuilder.Alt());
            aBuilder.Skip(2);
            extract->FArg1 = ValueExpression(aBuilder, extract.get());
            aBuilder.Skip();
            factor->SetScalarFunc(std::move(extract));
            break;
        }
        case 6:
            factor->SetScalarFunc(NullIf(aBuilder, factor.get()));
            break;
        case 10:
            aBuilder.Skip();
            factor->SetScalarFunc(std::make_unique<TkrSqlsfSystemRow>(factor.get()));
            break;
        default:
            if (kind < 0 || kind >= static_cast<int32_t>(std::size(kNames)))
                krAssertionFailure(kUnit, __LINE__);
            throw EkrInternalSQLException(u"Construct not supported yet: " + std::u16string(kNames[kind]) +
                                          TkrSqlBuilder::Location(at));
    }
    return factor;
}

std::unique_ptr<TkrSqlFac> krBuildAggregateFunction(TkrSqlBuilder& aBuilder, TkrSqlNode* aParent) {
    auto factor = std::make_unique<TkrSqlFacAgg>(aParent);
    auto aggregate = std::make_unique<TkrSqlAggregate>(factor.get());
    // [ALL | DISTINCT] ValueExpression
    auto argument = [&] {
        if (aBuilder.Opt()) {
            aggregate->SetDistinct(aBuilder.Alt() == 1);
            aBuilder.Skip();
        }
        aggregate->SetSimpleExpression(ValueExpression(aBuilder, aggregate.get()));
    };
    if (aBuilder.Alt() == 0) {  // COUNT ( * | argument )
        aBuilder.Skip(2);
        aggregate->SetAgFunction(agCount);
        if (aBuilder.Alt() == 0)
            aBuilder.Skip();
        else
            argument();
    } else {
        aggregate->SetAgFunction(static_cast<TkrSQLAggFunction>(agMin + aBuilder.Alt()));
        aBuilder.Skip(2);
        argument();
        bool nested = false;
        aggregate->SimpleExpression()->Traverse(
            [&](TkrSqlNode& aNode, void*) { nested = nested || aNode.Is<TkrSqlFacAgg>(); }, nullptr, false);
        if (nested) throw EkrInternalSQLException(u"Aggregate functions may not be nested");
    }
    aBuilder.Skip();  // )
    factor->SetAggregate(std::move(aggregate));
    return factor;
}

}  // namespace kr
