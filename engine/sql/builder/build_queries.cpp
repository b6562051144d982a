// Builder rules of queries: a query statement that is a SELECT block, or SELECT blocks joined by
// INTERSECT [ALL], and such terms joined by UNION [ALL] and EXCEPT [ALL]; a SELECT block with DISTINCT,
// TOP n [PERCENT] [, start], a selection list of expressions (with aliases), * and T.*, INTO, a FROM list
// of tables, derived tables and joined tables (CROSS, NATURAL, INNER, LEFT, RIGHT and FULL joins with ON
// or USING) with correlation names, WHERE, GROUP BY (columns with a collation), HAVING and ORDER BY
// (columns or result column numbers with collation, IGNORE CASE, direction and NULL placement); and the
// sub-queries of expressions and conditions (scalar, EXISTS, IN, ALL/ANY/SOME), which are SELECT blocks of
// the same form. A query term's operands are SELECT blocks, parenthesised query terms and table function
// calls (TABLE ( name ( arguments ) )). The other forms refuse the text with "Construct not supported
// yet: <construct> at line %d, pos %d": a joined table as a query of its own, column lists of FROM items
// and a TOP given by a parameter.
#include "engine/foundation/assertions.h"
#include "engine/sql/builder/build_data_type.h"
#include "engine/sql/builder/build_stored_routines.h"
#include "engine/sql/builder/build_support.h"
#include "engine/sql/expr/arithmetic.h"
#include "engine/sql/expr/conditions.h"
#include "engine/sql/expr/expr_registry.h"
#include "engine/sql/expr/factors.h"
#include "engine/sql/expr/predicates.h"
#include "engine/sql/query/sql_group_columns.h"
#include "engine/sql/query/sql_joins.h"
#include "engine/sql/query/sql_order_by.h"
#include "engine/sql/query/sql_select.h"
#include "engine/sql/query/sql_set_operations.h"
#include "engine/sql/query/sql_subqueries.h"
#include "engine/sql/routines/call_statement.h"
#include "engine/sql/tree/sql_field_ref.h"

namespace kr {

namespace {

constexpr std::u16string_view kUnit = u"build_queries";

[[noreturn]] void RefuseConstruct(std::u16string_view aConstruct, PTokenRecord aAt) {
    krRefuseConstruct(aConstruct, aAt);
}

// TopValue: a parameter (refused) or a value expression.
std::unique_ptr<TkrSqlSimpleExpression> BuildTopValue(TkrSqlBuilder& aBuilder, TkrSqlSELECT& aSelect) {
    const PTokenRecord at = aBuilder.NextToken();
    if (aBuilder.Alt() == 0) RefuseConstruct(u"TOP parameter", at);
    return krBuildSimpleExpression(aBuilder, &aSelect);
}

// A literal TOP value is kept as a number; any other expression is evaluated when the query binds.
void SetTop(TkrSqlSELECT& aSelect, std::unique_ptr<TkrSqlSimpleExpression> aValue, bool aStart) {
    if (aValue->IsLiteral() && !aValue->IsNullLiteral()) {
        const os::Variant value = aValue->GetValue(nullptr);
        const int64_t number = value.AsInt64();
        if (number >= INT32_MIN && number <= INT32_MAX && static_cast<double>(number) == value.AsDouble()) {
            (aStart ? aSelect.FFixedLimitStart : aSelect.FFixedLimitInt) = static_cast<int32_t>(number);
            return;
        }
    }
    (aStart ? aSelect.fLimitStartExp : aSelect.fLimitIntExp) = std::move(aValue);
}

// SelectItem: * or a search condition with an optional alias. The item's expression holds the
// condition as a parenthesised factor, which answers the value of a plain value expression.
std::unique_ptr<TkrSqlSelection> BuildSelectItem(TkrSqlBuilder& aBuilder, TkrSqlSELECT& aSelect) {
    if (aBuilder.Alt() == 0) {
        aBuilder.Skip();  // "*"
        return TkrSqlSelection::MakeColumn(&aSelect, u"", u"", false);
    }
    const PTokenRecord at = aBuilder.NextToken();
    const int32_t wildcardsBefore = aBuilder.Wildcards();
    auto selection = std::make_unique<TkrSqlSelection>(&aSelect);
    auto expression = std::make_unique<TkrSqlSimpleExpression>(selection.get());
    expression->SetLocation(aBuilder.NextToken());
    auto term = std::make_unique<TkrSqlTerm>(expression.get());
    auto factor = std::make_unique<TkrSqlFacCond>(term.get());
    std::unique_ptr<TkrSqlNode> condition = aBuilder.Build(TkrSqlProduction::SearchCondition, factor.get());
    if (!condition->Is<TkrSqlCondExp>()) krAssertionFailure(kUnit, __LINE__);
    factor->SetCondition(std::unique_ptr<TkrSqlCondExp>(static_cast<TkrSqlCondExp*>(condition.release())));
    term->AddFactor(std::move(factor));
    expression->AddTerm(std::move(term));
    selection->SetExpression(std::move(expression));
    // T.* is an item of its own, never part of an expression (nor of a sub-query in one): every T.* the
    // item holds was built with it, so the count tells without a walk over the item.
    std::u16string qualifier;
    if (aBuilder.Wildcards() != wildcardsBefore && !selection->IsStar(qualifier))
        RefuseConstruct(u"all columns of a table", at);
    if (aBuilder.Opt()) {                     // ColumnAlias
        if (aBuilder.Opt()) aBuilder.Skip();  // AS
        selection->SetAlias(aBuilder.Name());
    }
    return selection;
}

std::unique_ptr<TkrSqlRootNode> BuildQuery(TkrSqlBuilder& aBuilder, TkrSqlNode* aParent);

// [database .] table [[AS] alias] into aItem, or a table function call.
void BuildSimpleTableReference(TkrSqlBuilder& aBuilder, TkrSqlTableRef& aItem) {
    if (aBuilder.Alt() != 0) return krBuildTableFunctionReference(aBuilder, aItem);
    const PTokenRecord first = aBuilder.Name();
    aItem.FTableName.SetToken(first);
    if (aBuilder.Opt()) {
        aBuilder.Skip();  // "."
        aItem.FDatabaseName.SetToken(first);
        aItem.FTableName.SetToken(aBuilder.Name());
    }
    if (aBuilder.Opt()) {                     // CorrelationName
        if (aBuilder.Opt()) aBuilder.Skip();  // AS
        aItem.FAlias.SetToken(aBuilder.Name());
    }
}

// ( query ) [[AS] alias] into aItem.
void BuildDerivedTable(TkrSqlBuilder& aBuilder, TkrSqlTableRef& aItem) {
    aBuilder.Skip();  // (
    aItem.SetTableExp(BuildQuery(aBuilder, &aItem));
    aBuilder.Skip();                          // )
    if (aBuilder.Opt()) {                     // CorrelationName
        if (aBuilder.Opt()) aBuilder.Skip();  // AS
        aItem.FAlias.SetToken(aBuilder.Name());
    }
}

// TablePrimary: a table or a derived table.
std::unique_ptr<TkrSqlTableRef> BuildTablePrimary(TkrSqlBuilder& aBuilder, TkrSqlNode* aParent) {
    auto item = std::make_unique<TkrSqlTableRef>(aParent);
    if (aBuilder.Alt() == 0)
        BuildSimpleTableReference(aBuilder, *item);
    else
        BuildDerivedTable(aBuilder, *item);
    return item;
}

// A copy of aNode of class T under aParent.
template <class T>
std::unique_ptr<T> Moved(const T& aNode, TkrSqlNode* aParent) {
    return std::unique_ptr<T>(static_cast<T*>(aNode.Clone(aParent).release()));
}

// JoinedTable: a table primary and one or more join clauses, each joining the join so far (the left
// item) with its table primary, then an optional correlation name of the whole. Each part is built under
// the join it belongs to; the join so far moves as a whole under the left item of the next clause.
void BuildJoinedTable(TkrSqlBuilder& aBuilder, TkrSqlTableRef& aItem) {
    auto join = std::make_unique<TkrSqlJoinTableExp>(&aItem);
    std::unique_ptr<TkrSqlTableRef> left = BuildTablePrimary(aBuilder, join.get());
    bool more = true;
    while (more) {
        if (aBuilder.Alt() == 0) {  // CROSS JOIN
            aBuilder.Skip(2);
            join->FJoinType = jtCross;
            join->SetTableRef1(std::move(left));
            join->SetTableRef2(BuildTablePrimary(aBuilder, join.get()));
        } else {
            if (aBuilder.Opt()) {
                aBuilder.Skip();  // NATURAL
                join->FNatural = true;
            }
            if (aBuilder.Opt()) {
                static constexpr TkrSqlJoinType kTypes[] = {jtInner, jtLeftOuter, jtRightOuter, jtFullOuter};
                const int alt = aBuilder.Alt();
                join->FJoinType = kTypes[alt];
                aBuilder.Skip();                                  // INNER | LEFT | RIGHT | FULL
                if (alt != 0 && aBuilder.Opt()) aBuilder.Skip();  // OUTER
            }
            aBuilder.Skip();  // JOIN
            join->SetTableRef1(std::move(left));
            join->SetTableRef2(BuildTablePrimary(aBuilder, join.get()));
            if (aBuilder.Opt()) {
                if (aBuilder.Alt() == 0) {
                    aBuilder.Skip();  // ON
                    std::unique_ptr<TkrSqlNode> condition =
                        aBuilder.Build(TkrSqlProduction::SearchCondition, join.get());
                    if (!condition->Is<TkrSqlCondExp>()) krAssertionFailure(kUnit, __LINE__);
                    join->SetCondExp(
                        std::unique_ptr<TkrSqlCondExp>(static_cast<TkrSqlCondExp*>(condition.release())));
                } else {
                    aBuilder.Skip(2);  // USING (
                    aBuilder.List([&] { join->FUsingList.emplace_back().SetToken(aBuilder.Name()); });
                    aBuilder.Skip();  // )
                }
            }
        }
        more = aBuilder.RepNext();
        if (!more) {
            aItem.SetTableExp(std::move(join));
            break;
        }
        // The join so far is the left item of the next clause.
        auto next = std::make_unique<TkrSqlJoinTableExp>(&aItem);
        left = std::make_unique<TkrSqlTableRef>(next.get());
        if (join->MoveUnder(left.get()))
            left->SetTableExp(std::move(join));
        else
            left->SetTableExp(Moved(*join, left.get()));
        join = std::move(next);
    }
    if (aBuilder.Opt()) {                     // CorrelationName
        if (aBuilder.Opt()) aBuilder.Skip();  // AS
        aItem.FAlias.SetToken(aBuilder.Name());
    }
}

// TableReference: a table, a derived table or a joined table, then an optional column list (refused).
std::unique_ptr<TkrSqlTableRef> BuildTableReference(TkrSqlBuilder& aBuilder, TkrSqlSELECT& aSelect) {
    auto item = std::make_unique<TkrSqlTableRef>(&aSelect);
    if (aBuilder.Alt() == 0) {  // JoinedTableReference
        if (aBuilder.Alt() == 0)
            BuildJoinedTable(aBuilder, *item);
        else
            BuildDerivedTable(aBuilder, *item);
    } else {
        BuildSimpleTableReference(aBuilder, *item);
    }
    if (aBuilder.Opt()) RefuseConstruct(u"column list of a table reference", aBuilder.NextToken());
    return item;
}

// CollationClause: [COLLATE 'name' | LOCALE n, then the compare options], for a group column or an
// order item.
template <class Node>
void BuildCollation(TkrSqlBuilder& aBuilder, Node& aNode) {
    if (!aBuilder.Opt()) return;
    TkrSqlDataType collation;
    krBuildCollateClause(aBuilder, &aNode, collation);
    if (collation.CollationName != nullptr) aNode.SetCollationName(collation.CollationName);
    aNode.SetLocaleInt(collation.Locale);
    if (collation.CompareFlags) aNode.SetCompareFlags(std::move(collation.CompareFlags));
}

// Name [. Name]: a column, or a table and its column.
void BuildColumnNames(TkrSqlBuilder& aBuilder, TkrSqlBaseColumn& aColumn) {
    const PTokenRecord first = aBuilder.Name();
    aColumn.SetFieldName(first);
    if (aBuilder.Opt()) {
        aBuilder.Skip();  // "."
        aColumn.SetTableName(first);
        aColumn.SetFieldName(aBuilder.Name());
    }
}

// GroupColumn: [table .] column, then its collation.
std::unique_ptr<TkrSqlGroupColumn> BuildGroupColumn(TkrSqlBuilder& aBuilder, TkrSqlNode* aParent) {
    auto column = std::make_unique<TkrSqlGroupColumn>(aParent);
    BuildColumnNames(aBuilder, *column);
    BuildCollation(aBuilder, *column);
    return column;
}

// OrderItem: a column or a result column number, then SortDirection: collation, IGNORE CASE ...,
// [ASC | DESC], [NULLS FIRST | NULLS LAST | NULLS ONLY | NO NULLS].
std::unique_ptr<TkrSqlOrderItem> BuildOrderItem(TkrSqlBuilder& aBuilder, TkrSqlNode* aParent) {
    auto item = std::make_unique<TkrSqlOrderItem>(aParent);
    if (aBuilder.Alt() == 0) {
        auto column = std::make_unique<TkrSqlOrderColumn>(item.get());
        BuildColumnNames(aBuilder, *column);
        item->SetColumn(std::move(column));
    } else {
        item->FIndex = static_cast<int32_t>(TkrSqlBuilder::UnsignedValue(aBuilder.Take(), INT32_MAX));
    }
    BuildCollation(aBuilder, *item);
    while (aBuilder.RepNext()) {
        aBuilder.Skip(2);  // IGNORE CASE
        item->FIgnoreCase = true;
    }
    if (aBuilder.Opt()) {
        item->FDescending = aBuilder.Alt() == 1;
        aBuilder.Skip();
    }
    if (aBuilder.Opt()) {
        if (aBuilder.Alt() == 0) {
            aBuilder.Skip();  // NULLS
            const int32_t placement = aBuilder.Alt();
            aBuilder.Skip();
            item->FNullBehaviour = placement == 0 ? nbTop : placement == 1 ? nbBottom : nbFilterNonNull;
        } else {
            aBuilder.Skip(2);  // NO NULLS
            item->FNullBehaviour = nbFilterNull;
        }
    }
    return item;
}

std::unique_ptr<TkrSqlSELECT> BuildSelectBlock(TkrSqlBuilder& aBuilder, TkrSqlNode* aParent) {
    auto select = std::make_unique<TkrSqlSELECT>(aParent);
    aBuilder.Skip();  // SELECT
    if (aBuilder.Opt()) {
        select->FDistinct = aBuilder.Alt() == 1;
        aBuilder.Skip();
    }
    if (aBuilder.Opt()) {
        aBuilder.Skip();  // TOP
        SetTop(*select, BuildTopValue(aBuilder, *select), false);
        if (aBuilder.Opt()) {
            aBuilder.Skip();  // PERCENT
            select->FLimitPercent = true;
        }
        if (aBuilder.Opt()) {
            aBuilder.Skip();  // ","
            SetTop(*select, BuildTopValue(aBuilder, *select), true);
        }
    }
    aBuilder.List([&] { select->AddSelection(BuildSelectItem(aBuilder, *select)); });
    if (aBuilder.Opt()) {
        aBuilder.Skip();  // INTO
        const PTokenRecord first = aBuilder.Name();
        select->FTargetTable.SetToken(first);
        if (aBuilder.Opt()) {
            aBuilder.Skip();  // "."
            select->FTargetDatabase.SetToken(first);
            select->FTargetTable.SetToken(aBuilder.Name());
        }
    }
    aBuilder.Skip();  // FROM
    aBuilder.List([&] { select->AddTableRef(BuildTableReference(aBuilder, *select)); });
    if (aBuilder.Opt()) {
        aBuilder.Skip();  // WHERE
        select->FInWhere = true;
        std::unique_ptr<TkrSqlNode> where = aBuilder.Build(TkrSqlProduction::SearchCondition, select.get());
        select->FInWhere = false;
        if (!where->Is<TkrSqlCondExp>()) krAssertionFailure(kUnit, __LINE__);
        select->SetWhere(std::unique_ptr<TkrSqlCondExp>(static_cast<TkrSqlCondExp*>(where.release())));
    }
    if (aBuilder.Opt()) {
        aBuilder.Skip(2);  // GROUP BY
        auto list = std::make_unique<TkrSqlGroupColumnList>(select.get());
        aBuilder.List([&] { list->Add(BuildGroupColumn(aBuilder, list.get())); });
        select->FGroupColumnList = std::move(list);
    }
    if (aBuilder.Opt()) {
        aBuilder.Skip();  // HAVING
        std::unique_ptr<TkrSqlNode> having = aBuilder.Build(TkrSqlProduction::SearchCondition, select.get());
        if (!having->Is<TkrSqlCondExp>()) krAssertionFailure(kUnit, __LINE__);
        select->FCondExpHaving.reset(static_cast<TkrSqlCondExp*>(having.release()));
    }
    if (aBuilder.Opt()) {
        aBuilder.Skip(2);  // ORDER BY
        auto list = std::make_unique<TkrSqlOrderList>(select.get());
        aBuilder.List([&] { list->Add(BuildOrderItem(aBuilder, list.get())); });
        select->FOrderList = std::move(list);
    }
    return select;
}

std::unique_ptr<TkrSqlNonJoinTableTerm> BuildTerm(TkrSqlBuilder& aBuilder, TkrSqlNode* aParent);

// NonJoinQueryPrimary into aPrimary, its alternative aAlt read already: a SELECT block, ( query term ) or
// TABLE ( routine call ).
void BuildQueryPrimary(TkrSqlBuilder& aBuilder, int32_t aAlt, TkrSqlNonJoinTablePrimary& aPrimary) {
    switch (aAlt) {
        case 0:
            aPrimary.SetSelectSt(BuildSelectBlock(aBuilder, &aPrimary));
            return;
        case 1: {
            aBuilder.Skip();  // (
            auto expression = std::make_unique<TkrSqlNonJoinTableExp>(&aPrimary);
            expression->SetNonJoinTableTerm(BuildTerm(aBuilder, expression.get()));
            aBuilder.Skip();  // )
            aPrimary.SetNonJoinTableExp(std::move(expression));
            return;
        }
        case 2:
            aBuilder.Skip(2);  // TABLE (
            aPrimary.SetExecStatement(krBuildRoutineCall(aBuilder, &aPrimary));
            aBuilder.Skip();  // )
            return;
        default:
            krAssertionFailure(kUnit, __LINE__);
    }
}

// One INTERSECT [ALL | DISTINCT] operand of aTerm, INTERSECT next.
void BuildIntersectOperand(TkrSqlBuilder& aBuilder, TkrSqlNonJoinTableTerm& aTerm) {
    aBuilder.Skip();  // INTERSECT
    bool all = false;
    if (aBuilder.Opt()) {
        all = aBuilder.Alt() == 0;
        aBuilder.Skip();
    }
    auto operand = std::make_unique<TkrSqlNonJoinTablePrimary>(&aTerm);
    BuildQueryPrimary(aBuilder, aBuilder.Alt(), *operand);
    aTerm.AddSetPrimary(std::move(operand), all);
}

// NonJoinQueryTerm as a term node whose first primary's alternative aAlt is read already.
std::unique_ptr<TkrSqlNonJoinTableTerm> BuildTermFrom(TkrSqlBuilder& aBuilder, int32_t aAlt,
                                                      TkrSqlNode* aParent) {
    auto term = std::make_unique<TkrSqlNonJoinTableTerm>(aParent);
    auto first = std::make_unique<TkrSqlNonJoinTablePrimary>(term.get());
    BuildQueryPrimary(aBuilder, aAlt, *first);
    term->SetNonJoinTablePrimary(std::move(first));
    while (aBuilder.RepNext()) BuildIntersectOperand(aBuilder, *term);
    return term;
}

std::unique_ptr<TkrSqlNonJoinTableTerm> BuildTerm(TkrSqlBuilder& aBuilder, TkrSqlNode* aParent) {
    const int32_t alt = aBuilder.Alt();
    return BuildTermFrom(aBuilder, alt, aParent);
}

// NonJoinQueryTerm: a SELECT block alone is its own node; anything else is a query term (a first SELECT
// then moves under the term's first primary).
std::unique_ptr<TkrSqlRootNode> BuildQueryTerm(TkrSqlBuilder& aBuilder, TkrSqlNode* aParent) {
    const int32_t alt = aBuilder.Alt();
    if (alt != 0) return BuildTermFrom(aBuilder, alt, aParent);
    std::unique_ptr<TkrSqlSELECT> select = BuildSelectBlock(aBuilder, aParent);
    if (!aBuilder.RepNext()) return select;
    auto term = std::make_unique<TkrSqlNonJoinTableTerm>(aParent);
    auto primary = std::make_unique<TkrSqlNonJoinTablePrimary>(term.get());
    primary->SetSelectSt(
        std::unique_ptr<TkrSqlSELECT>(static_cast<TkrSqlSELECT*>(select->Clone(primary.get()).release())));
    select.reset();
    term->SetNonJoinTablePrimary(std::move(primary));
    do {
        BuildIntersectOperand(aBuilder, *term);
    } while (aBuilder.RepNext());
    return term;
}

// A query term as a set term of a query expression: a single SELECT moves under a term of its own.
std::unique_ptr<TkrSqlNonJoinTableTerm> BuildSetTerm(TkrSqlBuilder& aBuilder, TkrSqlTableExp& aExpression) {
    std::unique_ptr<TkrSqlRootNode> built = BuildQueryTerm(aBuilder, &aExpression);
    if (built->Is<TkrSqlNonJoinTableTerm>())
        return std::unique_ptr<TkrSqlNonJoinTableTerm>(static_cast<TkrSqlNonJoinTableTerm*>(built.release()));
    auto term = std::make_unique<TkrSqlNonJoinTableTerm>(&aExpression);
    auto primary = std::make_unique<TkrSqlNonJoinTablePrimary>(term.get());
    primary->SetSelectSt(
        std::unique_ptr<TkrSqlSELECT>(static_cast<TkrSqlSELECT*>(built->Clone(primary.get()).release())));
    term->SetNonJoinTablePrimary(std::move(primary));
    return term;
}

// QueryExpression whose first operand is a plain query; with UNION or EXCEPT terms it becomes a query
// expression holding the first operand and the terms.
std::unique_ptr<TkrSqlRootNode> BuildQuery(TkrSqlBuilder& aBuilder, TkrSqlNode* aParent) {
    const PTokenRecord at = aBuilder.NextToken();
    std::unique_ptr<TkrSqlRootNode> query;
    switch (aBuilder.Alt()) {
        case 0: {
            // A joined table in parentheses: a derived table whose query is the join.
            auto holder = std::make_unique<TkrSqlTableRef>(aParent);
            BuildJoinedTable(aBuilder, *holder);
            if (!holder->AliasStr().empty() || !aParent->Is<TkrSqlTableRef>())
                RefuseConstruct(u"joined table", at);
            query = Moved(*holder->TableExp(), aParent);
            break;
        }
        case 1:
            query = BuildQueryTerm(aBuilder, aParent);
            break;
        case 2:
            RefuseConstruct(u"derived table", at);
        default:
            krAssertionFailure(kUnit, __LINE__);
    }
    if (!aBuilder.RepNext()) return query;
    auto expression = std::make_unique<TkrSqlTableExp>(aParent);
    expression->SetFirstOperand(std::unique_ptr<TkrSqlRootNode>(
        static_cast<TkrSqlRootNode*>(query->Clone(expression.get()).release())));
    query.reset();
    do {
        const TkrSqlSetOp op = aBuilder.Alt() == 0 ? soUnion : soExcept;
        aBuilder.Skip();  // UNION | EXCEPT
        bool all = false;
        if (aBuilder.Opt()) {
            all = aBuilder.Alt() == 0;
            aBuilder.Skip();  // ALL | DISTINCT
        }
        expression->AddSetTerm(BuildSetTerm(aBuilder, *expression), op, all);
    } while (aBuilder.RepNext());
    return expression;
}

}  // namespace

std::unique_ptr<TkrSqlSELECT> krBuildSelectBlock(TkrSqlBuilder& aBuilder, TkrSqlNode* aParent) {
    return BuildSelectBlock(aBuilder, aParent);
}

std::unique_ptr<TkrSqlCP> krBuildExistsPredicate(TkrSqlBuilder& aBuilder, TkrSqlNode* aParent) {
    auto exists = std::make_unique<TkrSqlCPExists>(aParent);
    aBuilder.Skip(2);  // EXISTS (
    exists->SetOperands(nullptr, BuildSelectBlock(aBuilder, exists.get()));
    aBuilder.Skip();  // )
    return exists;
}

std::unique_ptr<TkrSqlCP> krBuildInSubquery(TkrSqlBuilder& aBuilder, TkrSqlNode* aParent,
                                            std::unique_ptr<TkrSqlSimpleExpression> aValue, bool aNegated) {
    auto in = std::make_unique<TkrSqlCPInSub>(aParent);
    in->FNegated = aNegated;
    in->SetOperands(std::move(aValue), BuildSelectBlock(aBuilder, in.get()));
    aBuilder.Skip();  // )
    return in;
}

std::unique_ptr<TkrSqlCP> krBuildQuantifiedComparison(TkrSqlBuilder& aBuilder, TkrSqlNode* aParent,
                                                      std::unique_ptr<TkrSqlSimpleExpression> aValue,
                                                      TkrSqlRelOp aOp) {
    auto quantified = std::make_unique<TkrSqlCPQuantified>(aParent);
    quantified->FRelOp = aOp;
    quantified->FAll = aBuilder.Alt() == 0;
    aBuilder.Skip(2);  // ALL | ANY | SOME (
    quantified->SetOperands(std::move(aValue), BuildSelectBlock(aBuilder, quantified.get()));
    aBuilder.Skip();  // )
    return quantified;
}

std::unique_ptr<TkrSqlFac> krBuildScalarSubquery(TkrSqlBuilder& aBuilder, TkrSqlNode* aParent) {
    auto factor = std::make_unique<TkrSqlFacSub>(aParent);
    factor->SetSelect(BuildSelectBlock(aBuilder, factor.get()));
    return factor;
}

void krRegisterQueriesRules(TkrSqlBuilderRules& aRules) {
    krRegisterSqlSelectNodeClasses();
    krRegisterSqlSetOperationNodeClasses();
    krRegisterSqlJoinNodeClasses();
    aRules.SetStatementRule(TkrSqlStatementKind::Query, &BuildQuery);
    aRules.SetProductionRule(TkrSqlProduction::SelectBlock, [](TkrSqlBuilder& aBuilder, TkrSqlNode* aParent) {
        return std::unique_ptr<TkrSqlNode>(BuildSelectBlock(aBuilder, aParent));
    });
}

}  // namespace kr
