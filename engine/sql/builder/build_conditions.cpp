// Builder rules of search conditions: OR-lists of AND-lists of [NOT] predicates, and the predicates
// comparison, [NOT] BETWEEN, [NOT] LIKE, [NOT] SIMILAR TO, [NOT] IN (list), IS, UNIQUE ( query ) and
// x MATCH [UNIQUE] [SIMPLE | PARTIAL | FULL] ( SELECT ... ). A comparison whose right side is the literal
// NULL is refused ("Comparing against literal NULL is not allowed (<location>). Use an IS NULL test
// instead"). EXISTS, IN and ALL/ANY over a sub-query are built by the query rules (build_queries.cpp).
// CONTAINS ( index , words ) holds OR-ed terms of AND-ed words, each [NOT] [STARTS WITH] expression.
#include "engine/foundation/assertions.h"
#include "engine/sql/builder/build_support.h"
#include "engine/sql/expr/contains_predicate.h"
#include "engine/sql/expr/expr_registry.h"
#include "engine/sql/expr/predicates.h"
#include "engine/sql/query/sql_select.h"
#include "engine/sql/query/sql_subqueries.h"

namespace kr {

namespace {

constexpr std::u16string_view kUnit = u"build_conditions";

std::unique_ptr<TkrSqlSimpleExpression> Expression(TkrSqlBuilder& aBuilder, TkrSqlNode* aParent) {
    return krBuildSimpleExpression(aBuilder, aParent);
}

// IGNORE CASE as one optional pair of tokens.
bool IgnoreCase(TkrSqlBuilder& aBuilder) {
    if (!aBuilder.Opt()) return false;
    aBuilder.Skip(2);
    return true;
}

std::unique_ptr<TkrSqlCP> BuildComparison(TkrSqlBuilder& aBuilder, TkrSqlNode* aParent,
                                          std::unique_ptr<TkrSqlSimpleExpression> aLeft) {
    static constexpr TkrSqlRelOp ops[] = {roEQ, roLE, roL, roG, roGE, roNE, roBeginsWith, roDoesNotBeginWith};
    const int32_t alt = aBuilder.Alt();
    if (alt < 0 || alt >= static_cast<int32_t>(std::size(ops))) krAssertionFailure(kUnit, __LINE__);
    const PTokenRecord opToken = aBuilder.Take();
    if (aBuilder.Alt() == 0)
        return krBuildQuantifiedComparison(aBuilder, aParent, std::move(aLeft), ops[alt]);
    auto predicate = std::make_unique<TkrSqlCPSimple>(aParent);
    std::unique_ptr<TkrSqlSimpleExpression> right = Expression(aBuilder, predicate.get());
    if (right->IsNullLiteral())
        throw EkrInternalSQLException(u"Comparing against literal NULL is not allowed (" +
                                      TokenRecLocation(opToken) + u"). Use an IS NULL test instead");
    predicate->SetOperands(std::move(aLeft), std::move(right));
    predicate->SetRelOp(ops[alt]);
    predicate->FRelOpTok = opToken;
    return predicate;
}

// UniquePredicate: UNIQUE ( QueryExpression ), the query built by the rule of query statements.
std::unique_ptr<TkrSqlCP> BuildUnique(TkrSqlBuilder& aBuilder, TkrSqlNode* aParent) {
    auto unique = std::make_unique<TkrSqlCPUnique>(aParent);
    aBuilder.Skip(2);  // UNIQUE (
    const TkrSqlStatementRule queryRule = TkrSqlBuilderRules::Get().StatementRule(TkrSqlStatementKind::Query);
    if (queryRule == nullptr) krAssertionFailure(kUnit, __LINE__);
    unique->SetQuery(queryRule(aBuilder, unique.get()));
    aBuilder.Skip();  // )
    return unique;
}

// MatchPredicate after the value: MATCH [UNIQUE] [PARTIAL | FULL | SIMPLE] ( SelectBlock ).
std::unique_ptr<TkrSqlCP> BuildMatch(TkrSqlBuilder& aBuilder, TkrSqlNode* aParent,
                                     std::unique_ptr<TkrSqlSimpleExpression> aValue) {
    static constexpr TkrSqlMatchOption options[] = {moPartial, moFull, moUnspec};
    auto match = std::make_unique<TkrSqlCPMatch>(aParent);
    aBuilder.Skip();  // MATCH
    if (aBuilder.Opt()) {
        aBuilder.Skip();
        match->FUnique = true;
    }
    if (aBuilder.Opt()) {
        const int32_t option = aBuilder.Alt();
        if (option < 0 || option >= static_cast<int32_t>(std::size(options)))
            krAssertionFailure(kUnit, __LINE__);
        aBuilder.Skip();
        match->FOption = options[option];
    }
    aBuilder.Skip();  // (
    match->SetOperands(std::move(aValue), krBuildSelectBlock(aBuilder, match.get()));
    aBuilder.Skip();  // )
    return match;
}

// FullTextFactor: [NOT] [STARTS WITH] ValueExpression.
std::unique_ptr<TkrSqlFullTextSearchFactor> BuildFullTextFactor(TkrSqlBuilder& aBuilder,
                                                                TkrSqlNode* aParent) {
    auto factor = std::make_unique<TkrSqlFullTextSearchFactor>(aParent);
    if (aBuilder.Opt()) {
        aBuilder.Skip();
        factor->SetNegated(true);
    }
    if (aBuilder.Opt()) {
        aBuilder.Skip(2);
        factor->SetStartsWith(true);
    }
    factor->SetExpr(Expression(aBuilder, factor.get()));
    return factor;
}

// ContainsPredicate: CONTAINS ( Name , FullTextCondition ); the condition's terms are OR-ed and each term
// (an optional list, so possibly empty) AND-s its factors.
std::unique_ptr<TkrSqlCP> BuildContains(TkrSqlBuilder& aBuilder, TkrSqlNode* aParent) {
    auto contains = std::make_unique<TkrSqlCPContains>(aParent);
    aBuilder.Skip(2);  // CONTAINS (
    contains->SetIndexName(aBuilder.Name());
    aBuilder.Skip();  // ,
    aBuilder.OptList([&] {
        auto term = std::make_unique<TkrSqlFullTextSearchTerm>(contains.get());
        aBuilder.OptList([&] { term->AddFactor(BuildFullTextFactor(aBuilder, term.get())); });
        contains->AddTerm(std::move(term));
    });
    aBuilder.Skip();  // )
    return contains;
}

// BooleanPrimary: EXISTS, UNIQUE, CONTAINS, or a value expression with an optional predicate tail.
std::unique_ptr<TkrSqlCP> BuildPrimary(TkrSqlBuilder& aBuilder, TkrSqlCondFactor* aFactor) {
    switch (aBuilder.Alt()) {
        case 0:
            return krBuildExistsPredicate(aBuilder, aFactor);
        case 1:
            return BuildUnique(aBuilder, aFactor);
        case 2:
            return BuildContains(aBuilder, aFactor);
        case 3:
            break;
        default:
            krAssertionFailure(kUnit, __LINE__);
    }
    // The value expression is the predicate's first operand; it is built before the tail names the
    // predicate, under the factor that will hold it.
    std::unique_ptr<TkrSqlSimpleExpression> value = Expression(aBuilder, aFactor);
    if (!aBuilder.Opt()) {
        auto bare = std::make_unique<TkrSqlCPSimple>(aFactor);
        bare->SetOperands(std::move(value), nullptr);
        return bare;
    }
    const int32_t tail = aBuilder.Alt();
    bool negated = false;
    if (tail >= 1 && tail <= 4 && aBuilder.Opt()) {
        aBuilder.Skip();
        negated = true;
    }
    switch (tail) {
        case 0:
            return BuildComparison(aBuilder, aFactor, std::move(value));
        case 1: {
            auto between = std::make_unique<TkrSqlCPBetween>(aFactor);
            aBuilder.Skip();  // BETWEEN
            auto low = Expression(aBuilder, between.get());
            aBuilder.Skip();  // AND
            auto high = Expression(aBuilder, between.get());
            between->FNegated = negated;
            between->SetOperands(std::move(value), std::move(low), std::move(high));
            return between;
        }
        case 2: {
            auto like = std::make_unique<TkrSqlCPLike>(aFactor);
            aBuilder.Skip();  // LIKE
            auto pattern = Expression(aBuilder, like.get());
            std::unique_ptr<TkrSqlSimpleExpression> escape;
            if (aBuilder.Opt()) {
                aBuilder.Skip();
                escape = Expression(aBuilder, like.get());
            }
            like->FIgnoreCase = IgnoreCase(aBuilder);
            like->FNegated = negated;
            like->SetOperands(std::move(value), std::move(pattern), std::move(escape));
            return like;
        }
        case 3: {
            auto similar = std::make_unique<TkrSqlCPSimilar>(aFactor);
            aBuilder.Skip();  // SIMILAR
            if (aBuilder.Opt()) aBuilder.Skip();
            auto pattern = Expression(aBuilder, similar.get());
            similar->FIgnoreCase = IgnoreCase(aBuilder);
            similar->FNegated = negated;
            similar->SetOperands(std::move(value), std::move(pattern));
            return similar;
        }
        case 4: {
            aBuilder.Skip(2);  // IN (
            if (aBuilder.Alt() == 0) return krBuildInSubquery(aBuilder, aFactor, std::move(value), negated);
            auto in = std::make_unique<TkrSqlCPIn>(aFactor);
            auto clause = std::make_unique<TkrSqlInSimple>(in.get());
            auto list = std::make_unique<TkrSqlSimpleExpressionList>(clause.get());
            aBuilder.List([&] { list->Add(Expression(aBuilder, list.get())); });
            aBuilder.Skip();  // )
            clause->FNegated = negated;
            clause->SetList(std::move(list));
            in->SetOperands(std::move(value), std::move(clause));
            return in;
        }
        case 5:
            return BuildMatch(aBuilder, aFactor, std::move(value));
        case 6: {
            static constexpr TkrSqlIsOp ops[] = {ioNull, ioTrue, ioFalse, ioUnknown};
            auto is = std::make_unique<TkrSqlCPIs>(aFactor);
            aBuilder.Skip();  // IS
            if (aBuilder.Opt()) {
                aBuilder.Skip();
                is->FUnaryNot = true;
            }
            const int32_t op = aBuilder.Alt();
            if (op < 0 || op > 3) krAssertionFailure(kUnit, __LINE__);
            aBuilder.Skip();
            is->FIsOp = ops[op];
            is->SetSimpleExp(std::move(value));
            return is;
        }
        default:
            krAssertionFailure(kUnit, __LINE__);
    }
}

std::unique_ptr<TkrSqlCondFactor> BuildBooleanFactor(TkrSqlBuilder& aBuilder, TkrSqlNode* aParent) {
    auto factor = std::make_unique<TkrSqlCondFactor>(aParent);
    factor->FLocation = aBuilder.NextToken();
    if (aBuilder.Opt()) {
        aBuilder.Skip();
        factor->FUnaryNot = true;
    }
    factor->SetCondPrimary(BuildPrimary(aBuilder, factor.get()));
    return factor;
}

std::unique_ptr<TkrSqlCondTerm> BuildBooleanTerm(TkrSqlBuilder& aBuilder, TkrSqlNode* aParent) {
    auto term = std::make_unique<TkrSqlCondTerm>(aParent);
    term->FLocation = aBuilder.NextToken();
    aBuilder.List([&] { term->AddCondFactor(BuildBooleanFactor(aBuilder, term.get())); });
    return term;
}

std::unique_ptr<TkrSqlNode> BuildSearchCondition(TkrSqlBuilder& aBuilder, TkrSqlNode* aParent) {
    krRegisterSqlExpressionNodeClasses();
    auto condition = std::make_unique<TkrSqlCondExp>(aParent);
    aBuilder.List([&] { condition->AddCondTerm(BuildBooleanTerm(aBuilder, condition.get())); });
    return condition;
}

}  // namespace

void krRegisterConditionsRules(TkrSqlBuilderRules& aRules) {
    krRegisterSqlSubqueryNodeClasses();
    aRules.SetProductionRule(TkrSqlProduction::SearchCondition, &BuildSearchCondition);
}

}  // namespace kr
