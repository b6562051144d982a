/*
 * Fills two process-wide hooks that other SQL code relies on: the table of argument queries and
 * the node-class registry. The query table lets code that holds only plain TkrSqlNode references
 * ask about function arguments, each entry checking the node's class before it casts. The
 * registrations enter the literal, factor, condition, predicate, function and aggregate classes
 * one by one. All of it runs inside a single call_once, so the table is set before the first class
 * is registered.
 */
#include "engine/sql/expr/expr_registry.h"

#include <mutex>

#include "engine/foundation/assertions.h"
#include "engine/sql/expr/aggregates.h"
#include "engine/sql/expr/arithmetic.h"
#include "engine/sql/expr/case_function.h"
#include "engine/sql/expr/conditions.h"
#include "engine/sql/expr/contains_predicate.h"
#include "engine/sql/expr/factors.h"
#include "engine/sql/expr/intervals.h"
#include "engine/sql/expr/literals.h"
#include "engine/sql/expr/parameters.h"
#include "engine/sql/expr/predicates.h"
#include "engine/sql/expr/scalar_functions.h"
#include "engine/sql/expr/string_function_nodes.h"
#include "engine/sql/expr/value_rules.h"

namespace kr {

namespace {

// A function argument, always an expression.
TkrSqlSimpleExpression& Expression(TkrSqlNode& aArgument) {
    // The class check guards the unchecked static_cast below. An argument of another class ends in
    // an assertion failure instead of being read as an expression.
    if (!aArgument.Is<TkrSqlSimpleExpression>()) krAssertionFailure(u"krsqlCondExp", __LINE__);
    return static_cast<TkrSqlSimpleExpression&>(aArgument);
}

}  // namespace

// Concurrent callers wait in call_once until the first one has finished, so no caller returns with
// only part of the classes registered. Should the body throw, the flag stays unset and the next
// call runs it again from the top.
void krRegisterSqlExpressionNodeClasses() {
    static std::once_flag once;
    std::call_once(once, [] {
        krDateTolerance();
        // Static storage is needed because the address is handed over below and has to stay valid
        // after the lambda returns. The entries are matched to the members of
        // TkrSqlArgumentQueries by position, so their order must follow the declaration there.
        static constexpr TkrSqlArgumentQueries queries{
            [](TkrSqlNode& aExpression) -> TkrSqlFieldRef* {
                // A node that is not a simple expression is no error here; it answers nullptr, the
                // same as an expression without a plain reference.
                return aExpression.Is<TkrSqlSimpleExpression>()
                           ? static_cast<TkrSqlSimpleExpression&>(aExpression).PlainReference()
                           : nullptr;
            },
            [](const TkrSqlNode& aExpression, bool aStrict) {
                // The test is against the wider TkrSqlExprNode because IsAggregate is declared on
                // that base. Conditions and other expression nodes are therefore asked too, not
                // just simple expressions.
                return aExpression.Is<TkrSqlExprNode>() &&
                       static_cast<const TkrSqlExprNode&>(aExpression).IsAggregate(aStrict);
            },
            [](const TkrSqlNode& aExpression) {
                // A node of another class answers false, so the caller needs no class check of its
                // own.
                return aExpression.Is<TkrSqlSimpleExpression>() &&
                       static_cast<const TkrSqlSimpleExpression&>(aExpression).IsColumnRefExpr();
            },
            [](TkrSqlNode& aExpression, TkrSqlContext* aContext) {
                return aExpression.Is<TkrSqlSimpleExpression>() &&
                       static_cast<TkrSqlSimpleExpression&>(aExpression).RefersToContextVars(aContext);
            },
            [](TkrSqlNode& aExpression, TkrSqlContext* aContext) {
                // This entry and the locale one below have no neutral answer for a node of another
                // class, so they go through Expression, which asserts, where the entries above
                // answer false or nullptr.
                return Expression(aExpression).GetValue(aContext);
            },
            [](TkrSqlNode& aExpression, TkrSqlContext* aContext) {
                return Expression(aExpression).GetLocaleDesc(aContext);
            },
        };
        krSetSqlArgumentQueries(&queries);
        // A node class that can occur in a stored tree needs its own line in this list.
        RegisterSqlNodeClass<TkrSqlBlobLiteral>();
        RegisterSqlNodeClass<TkrSqlBooleanLiteral>();
        RegisterSqlNodeClass<TkrSqlDateLiteral>();
        RegisterSqlNodeClass<TkrSqlFacColumn>();
        RegisterSqlNodeClass<TkrSqlFacLit>();
        RegisterSqlNodeClass<TkrSqlFacParm>();
        RegisterSqlNodeClass<TkrSqlFloatLiteral>();
        RegisterSqlNodeClass<TkrSqlGuidLiteral>();
        RegisterSqlNodeClass<TkrSqlIntegerLiteral>();
        RegisterSqlNodeClass<TkrSqlIntervalLiteral>();
        RegisterSqlNodeClass<TkrSqlNullLiteral>();
        RegisterSqlNodeClass<TkrSqlSimpleExpression>();
        RegisterSqlNodeClass<TkrSqlSimpleExpressionList>();
        RegisterSqlNodeClass<TkrSQLStringLiteral>();
        RegisterSqlNodeClass<TkrSqlTerm>();
        RegisterSqlNodeClass<TkrSqlTimeLiteral>();
        RegisterSqlNodeClass<TkrSqlTimestampLiteral>();
        RegisterSqlNodeClass<TkrSqlUnicodeLiteral>();
        RegisterSqlNodeClass<TkrSqlCompareFlags>();
        RegisterSqlNodeClass<TkrSqlCondExp>();
        RegisterSqlNodeClass<TkrSqlCondTerm>();
        RegisterSqlNodeClass<TkrSqlCondFactor>();
        RegisterSqlNodeClass<TkrSqlFacCond>();
        RegisterSqlNodeClass<TkrSqlCPSimple>();
        RegisterSqlNodeClass<TkrSqlCPBetween>();
        RegisterSqlNodeClass<TkrSqlCPIn>();
        RegisterSqlNodeClass<TkrSqlInSimple>();
        RegisterSqlNodeClass<TkrSqlCPIs>();
        RegisterSqlNodeClass<TkrSqlCPLike>();
        RegisterSqlNodeClass<TkrSqlCPSimilar>();
        RegisterSqlNodeClass<TkrSqlCPContains>();
        RegisterSqlNodeClass<TkrSqlFullTextSearchTerm>();
        RegisterSqlNodeClass<TkrSqlFullTextSearchFactor>();
        RegisterSqlNodeClass<TkrSqlFacFunc>();
        RegisterSqlNodeClass<TkrSqlsfCast>();
        RegisterSqlNodeClass<TkrSqlsfCoalesce>();
        RegisterSqlNodeClass<TkrSqlsfNullIf>();
        RegisterSqlNodeClass<TkrSqlsfCase>();
        RegisterSqlNodeClass<TkrSqlsfSystemRow>();
        RegisterSqlNodeClass<TkrSqlsfExtract>();
        RegisterSqlNodeClass<TkrSqlsfPosition>();
        RegisterSqlNodeClass<TkrSqlsfSubString>();
        RegisterSqlNodeClass<TkrSqlsfOverlay>();
        RegisterSqlNodeClass<TkrSqlsfTrim>();
        RegisterSqlNodeClass<TkrSqlsfCharLen>();
        RegisterSqlNodeClass<TkrSqlsfOctetLen>();
        RegisterSqlNodeClass<TkrSqlAggregate>();
        RegisterSqlNodeClass<TkrSqlFacAgg>();
        RegisterSqlNodeClass<TkrSqlWhenClause>();
        RegisterSqlNodeClass<TkrSqlSimpleWhenClause>();
        RegisterSqlNodeClass<TkrSqlWhenClauseList>();
        RegisterSqlNodeClass<TkrSqlSimpleWhenClauseList>();
    });
}

}  // namespace kr
