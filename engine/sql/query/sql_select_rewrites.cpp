/*
 * Rewrites a parsed SELECT in place and answers which tables and columns it names. Simplification
 * runs bottom up: the expressions, derived tables and WHERE settle first, then one whole-query
 * rewrite is tried, so a caller has to call again as long as the answer is true. The two rewrites
 * feed each other, since the uncorrelated IN built from an EXISTS has the shape that a later call
 * can turn into a join. New nodes are built complete with raw parent pointers, then handed to the
 * tree through unique_ptr. The questions share one walk over the selections and WHERE, which
 * leaves out the FROM items, so a function that cares about those loops over them itself.
 */
#include "engine/sql/query/sql_select_rewrites.h"

#include <functional>
#include <memory>
#include <optional>

#include "engine/sql/expr/arithmetic.h"
#include "engine/sql/expr/conditions.h"
#include "engine/sql/expr/factors.h"
#include "engine/sql/expr/predicates.h"
#include "engine/sql/proxy/sql_meta_table_names.h"
#include "engine/sql/query/sql_select.h"
#include "engine/sql/query/sql_subqueries.h"
#include "engine/sql/tree/sql_field_ref.h"

namespace kr {

namespace {

constexpr std::u16string_view kDummyTable = u"#dummy";

// Calls aVisit for every node below the selection list and WHERE, sub-queries included, until one
// answers true; answers whether one did.
bool AnyNode(TkrSqlSELECT& aSelect, const std::function<bool(TkrSqlNode&)>& aVisit) {
    // Shared by all the walks below: once set, it ends the loop over the selections and skips
    // WHERE.
    bool found = false;
    const TkrSqlCallback callback = [&](TkrSqlNode& aNode, void*) {
        // Traverse gets no stop signal here, so the rest of a walk still passes through this
        // callback. The test keeps a later false from overwriting the hit and keeps aVisit, which
        // may have side effects, from running again.
        if (!found) found = aVisit(aNode);
    };
    for (int32_t i = 0; i < aSelect.SelectionCount() && !found; ++i)
        aSelect.Selection(i)->Traverse(callback, nullptr, true);
    if (!found && aSelect.CondExpWhere() != nullptr)
        aSelect.CondExpWhere()->Traverse(callback, nullptr, true);
    return found;
}

// The same for the column references alone.
bool AnyReference(TkrSqlSELECT& aSelect, const std::function<bool(TkrSqlFieldRef&)>& aVisit) {
    return AnyNode(aSelect, [&](TkrSqlNode& aNode) {
        // The type test has to come first, as the cast is unchecked.
        return aNode.Is<TkrSqlFieldRef>() && aVisit(static_cast<TkrSqlFieldRef&>(aNode));
    });
}

// The column reference an expression is, nullptr when it is something else (a call is no column).
TkrSqlFieldRef* ColumnOf(TkrSqlSimpleExpression* aExpression) {
    TkrSqlFieldRef* reference = krPlainColumnOf(aExpression);
    // Accepts nullptr from the lookup, so callers may pass a missing operand straight in.
    if (reference == nullptr || reference->ArgCount() > 0 || reference->FieldNameStr().empty())
        return nullptr;
    return reference;
}

std::u16string Trimmed(const std::u16string& aText) {
    const size_t first = aText.find_first_not_of(u" \t\r\n");
    // Blank or empty text has to leave here, because substr with npos as its start would throw.
    // For "  A.x " first is 2 and the last non-blank is 4, giving a length of 3 and "A.x".
    if (first == std::u16string::npos) return {};
    return aText.substr(first, aText.find_last_not_of(u" \t\r\n") - first + 1);
}

// The condition is one equality between two columns (no NOT): aLeft and aRight receive them.
bool IsOneColumnEquality(const TkrSqlCondExp& aCondition, TkrSqlFieldRef*& aLeft, TkrSqlFieldRef*& aRight) {
    // More than one term means an OR, more than one factor an AND; either would carry a condition
    // that the rewrites would lose when they drop this WHERE.
    if (aCondition.CondTermCount() != 1 || aCondition.CondTerm(0)->CondFactorCount() != 1) return false;
    const TkrSqlCondFactor& factor = *aCondition.CondTerm(0)->CondFactor(0);
    const TkrSqlCP* primary = factor.CondPrimary();
    if (factor.FUnaryNot || primary == nullptr || !primary->Is<TkrSqlCPSimple>()) return false;
    const auto& comparison = static_cast<const TkrSqlCPSimple&>(*primary);
    aLeft = ColumnOf(comparison.SimpleExp1());
    aRight = ColumnOf(comparison.SimpleExp2());
    // The operands are already written when the operator or one of them fails the test, so callers
    // may use aLeft and aRight only after true.
    return comparison.RelOp() == roEQ && aLeft != nullptr && aRight != nullptr;
}

// What the IN rewrite needs to know of its factor.
struct InJoin {
    int32_t FactorIndex;
    std::u16string MasterColumn;        // m
    std::u16string CorrelatedDatabase;  // D2
    std::u16string CorrelatedTable;     // T2
    std::u16string CorrelatedColumn;    // c
};

// The factor of aTerm that is A.m IN (SELECT c FROM T2 [WHERE A.m = T2.c]), as the rewrite accepts it.
std::optional<InJoin> FindCorrelatedIn(TkrSqlCondTerm& aTerm, std::u16string_view aAlias) {
    // A factor that does not fit is skipped, not fatal: the first one that passes every test is
    // taken, and the others stay as they are in the term.
    for (int32_t f = 0; f < aTerm.CondFactorCount(); ++f) {
        TkrSqlCondFactor& factor = *aTerm.CondFactor(f);
        if (factor.FUnaryNot || factor.CondPrimary() == nullptr || !factor.CondPrimary()->Is<TkrSqlCPInSub>())
            continue;
        auto& in = static_cast<TkrSqlCPInSub&>(*factor.CondPrimary());
        TkrSqlFieldRef* tested = ColumnOf(in.SimpleExp());
        TkrSqlSELECT* query = in.Select();
        if (in.FNegated || tested == nullptr || query == nullptr) continue;
        // An unqualified column is accepted, since the caller has made sure that the outer query
        // has a single FROM item it can belong to.
        if (!tested->TableNameStr().empty() && !krSameTextAscii(tested->TableNameStr(), aAlias)) continue;
        // One stored table, no TOP, one selected column (what the derived table will select).
        if (query->TableRefCount() != 1 || query->TableRef(0)->TableExp() != nullptr ||
            query->SelectionCount() != 1 || query->FFixedLimitInt >= 0 || query->fLimitIntExp != nullptr)
            continue;
        TkrSqlFieldRef* selected = ColumnOf(query->Selection(0)->Expression());
        if (selected == nullptr) continue;
        const TkrSqlTableRef& table = *query->TableRef(0);
        InJoin join{f, tested->FieldNameStr(), table.FDatabaseName.Get(), table.TableNameStr(),
                    selected->FieldNameStr()};
        // The correlation may be dropped because it repeats the test: for A.m IN (SELECT c FROM T2
        // WHERE A.m = T2.c) the IN already demands that equality. A WHERE with anything more would
        // filter the values and has to stay, so it is refused.
        if (TkrSqlCondExp* where = query->CondExpWhere()) {
            // The WHERE must be the one correlation A.m = T2.c (either way round), c being the selected
            // column.
            TkrSqlFieldRef* left = nullptr;
            TkrSqlFieldRef* right = nullptr;
            if (!IsOneColumnEquality(*where, left, right)) continue;
            // The qualifier is required here, unlike for the tested column: inside the sub-query a
            // bare name is looked up in T2 first.
            auto isMaster = [&](TkrSqlFieldRef* aRef) {
                return krSameTextAscii(aRef->TableNameStr(), aAlias) &&
                       krSameTextAscii(aRef->FieldNameStr(), join.MasterColumn);
            };
            auto isDetail = [&](TkrSqlFieldRef* aRef) {
                return (aRef->TableNameStr().empty() ||
                        krSameTextAscii(aRef->TableNameStr(), table.Label())) &&
                       krSameTextAscii(aRef->FieldNameStr(), join.CorrelatedColumn);
            };
            if (!((isMaster(left) && isDetail(right)) || (isMaster(right) && isDetail(left)))) continue;
        }
        return join;
    }
    return std::nullopt;
}

// The IN sub-query of the one AND-term becomes a join with the distinct values it reads.
bool FlattenInSubquery(TkrSqlSELECT& aSelect) {
    TkrSqlCondExp* where = aSelect.CondExpWhere();
    // With a second OR term, a row could qualify without a match in the sub-query, and a join
    // would lose it. The single FROM item also means that a flattened query, which has two, is not
    // flattened again.
    if (where == nullptr || aSelect.TableRefCount() != 1 || where->CondTermCount() != 1) return false;
    const std::u16string alias = aSelect.TableRef(0)->AliasStr();
    if (alias.empty() || aSelect.SelectionCount() == 0) return false;
    // The IN factor first: the texts of the selected items are built only for a query that has one.
    TkrSqlCondTerm& term = *where->CondTerm(0);
    const std::optional<InJoin> join = FindCorrelatedIn(term, alias);
    if (!join) return false;
    // Every selected item has to start with the alias, compared without regard to ASCII case. A
    // bare * would begin to return the joined column as well, while A.* still covers A alone.
    const std::u16string prefix = UpperAscii(alias) + u".";
    for (int32_t i = 0; i < aSelect.SelectionCount(); ++i)
        if (!UpperAscii(Trimmed(aSelect.Selection(i)->ToString())).starts_with(prefix)) return false;

    // The count is 1 at this point, before the new item is added, which gives
    // flattened_in_table_1.
    const std::u16string joined = u"flattened_in_table_" + os::IntToStr(aSelect.TableRefCount());
    auto item = std::make_unique<TkrSqlTableRef>(&aSelect);
    item->FAlias.Set(joined);
    auto values = std::make_unique<TkrSqlSELECT>(item.get());
    // Without DISTINCT the join would multiply rows: if T2.c holds 5 twice, a row with A.m = 5
    // would come out twice, where IN returns it once.
    values->FDistinct = true;
    auto source = std::make_unique<TkrSqlTableRef>(values.get());
    source->FTableName.Set(join->CorrelatedTable);
    source->FDatabaseName.Set(join->CorrelatedDatabase);
    values->AddTableRef(std::move(source));
    values->AddSelection(TkrSqlSelection::MakeColumn(values.get(), u"", join->CorrelatedColumn, false));
    values->SetDatabase(aSelect.Database());
    item->SetTableExp(std::move(values));
    aSelect.AddTableRef(std::move(item));

    auto factor = std::make_unique<TkrSqlCondFactor>(&term);
    auto comparison = std::make_unique<TkrSqlCPSimple>(factor.get());
    comparison->SetRelOp(roEQ);
    // With A.m IN (SELECT c FROM T2) this builds flattened_in_table_1.c = A.m. The alias is
    // written out even where the tested column had none, because two FROM items are now in scope.
    comparison->SetOperands(krColumnExpression(comparison.get(), joined, join->CorrelatedColumn),
                            krColumnExpression(comparison.get(), alias, join->MasterColumn));
    factor->SetCondPrimary(std::move(comparison));
    // Deleting and inserting at the same index keeps the order of the factors: from x, IN, y with
    // index 1, the delete leaves x, y and the insert gives x, equality, y.
    term.DeleteCondFactor(join->FactorIndex);
    term.InsertCondFactor(join->FactorIndex, std::move(factor));
    return true;
}

// An EXISTS, rewritten from the query that holds it: EXISTS (SELECT ... FROM T WHERE T.c = M.m), M
// the holder's one FROM item, becomes M.m IN (SELECT DISTINCT c FROM T), which is read once instead of
// once per row of M.
bool ExistsToIn(TkrSqlSELECT& aSelect) {
    TkrSqlCondExp* where = aSelect.CondExpWhere();
    // Same shape as for the IN rewrite, but the FROM item needs no alias here; its label serves as
    // the qualifier.
    if (where == nullptr || aSelect.TableRefCount() != 1 || where->CondTermCount() != 1) return false;
    const std::u16string master = aSelect.TableRef(0)->Label();
    TkrSqlCondTerm& term = *where->CondTerm(0);
    for (int32_t f = 0; f < term.CondFactorCount(); ++f) {
        TkrSqlCondFactor& factor = *term.CondFactor(f);
        if (factor.FUnaryNot || factor.CondPrimary() == nullptr ||
            !factor.CondPrimary()->Is<TkrSqlCPExists>())
            continue;
        TkrSqlSELECT* query = static_cast<TkrSqlCPSubquery*>(factor.CondPrimary())->Select();
        if (query == nullptr || query->TableRefCount() != 1 || query->CondExpWhere() == nullptr ||
            query->FFixedLimitInt >= 0 || query->fLimitIntExp != nullptr)
            continue;
        const TkrSqlTableRef& table = *query->TableRef(0);
        // A database name on T is refused because the replacement copies just the table name and
        // alias. Equal labels are refused because a qualifier could then no longer tell the inner
        // table from the outer one.
        if (table.TableExp() != nullptr || !table.FDatabaseName.Get().empty() ||
            krSameTextAscii(table.Label(), master))
            continue;
        // The WHERE is the one correlation M.m = T.c (either way round).
        TkrSqlFieldRef* left = nullptr;
        TkrSqlFieldRef* right = nullptr;
        if (!IsOneColumnEquality(*query->CondExpWhere(), left, right)) continue;
        auto isDetail = [&](TkrSqlFieldRef* aRef) {
            return aRef->TableNameStr().empty() || krSameTextAscii(aRef->TableNameStr(), table.Label());
        };
        // Sorts the two sides: for T.c = M.m the left side is not the master, so the second branch
        // takes right as M.m and left as T.c. The master side has to be qualified, as a bare name
        // would belong to T.
        TkrSqlFieldRef* masterColumn = nullptr;
        TkrSqlFieldRef* detailColumn = nullptr;
        if (krSameTextAscii(left->TableNameStr(), master) && isDetail(right)) {
            masterColumn = left;
            detailColumn = right;
        } else if (krSameTextAscii(right->TableNameStr(), master) && isDetail(left)) {
            masterColumn = right;
            detailColumn = left;
        } else {
            continue;
        }

        auto replacement = std::make_unique<TkrSqlCondFactor>(&term);
        auto in = std::make_unique<TkrSqlCPInSub>(replacement.get());
        auto values = std::make_unique<TkrSqlSELECT>(in.get());
        // Repeated values do not alter an IN; DISTINCT just shortens the list to be compared.
        values->FDistinct = true;
        auto source = std::make_unique<TkrSqlTableRef>(values.get());
        source->FTableName.Set(table.TableNameStr());
        source->FAlias.Set(table.AliasStr());
        values->AddTableRef(std::move(source));
        // The selection list of the EXISTS is discarded, since EXISTS asks only whether a row is
        // there. What IN has to compare is the column from the correlation.
        values->AddSelection(
            TkrSqlSelection::MakeColumn(values.get(), u"", detailColumn->FieldNameStr(), false));
        values->SetDatabase(aSelect.Database());
        in->SetOperands(krColumnExpression(in.get(), master, masterColumn->FieldNameStr()),
                        std::move(values));
        replacement->SetCondPrimary(std::move(in));
        // The replacement has to be finished before this point: table, masterColumn and
        // detailColumn all refer into the factor that is deleted here. The loop over the factors
        // is left straight after, so the changed list is not walked further.
        term.DeleteCondFactor(f);
        term.InsertCondFactor(f, std::move(replacement));
        return true;
    }
    return false;
}

}  // namespace

bool krSimplifySelect(TkrSqlSELECT& aSelect, TkrSqlContext* aContext) {
    // Answers at once, leaving the rest unsimplified until the next call, which then finds one
    // FROM item and goes on.
    if (aSelect.TableRefCount() == 0) {
        auto dummy = std::make_unique<TkrSqlTableRef>(&aSelect);
        dummy->FTableName.Set(kDummyTable);
        aSelect.AddTableRef(std::move(dummy));
        return true;
    }
    // Each selected expression, derived table and the WHERE in turn, each until it answers no change: what
    // one of them simplifies to depends on itself only, so the ones before it, left unchanged, would answer
    // no change again. The rewrites of the query as a whole come after all of them answered so.
    bool changed = false;
    for (int32_t i = 0; i < aSelect.SelectionCount(); ++i)
        while (TkrSqlSimpleExpression* expression = aSelect.Selection(i)->Expression()) {
            // The expression is fetched anew in each round, so one that Simplify has replaced is
            // not used again. The loop relies on Simplify answering false in the end.
            if (!expression->Simplify(aContext)) break;
            changed = true;
        }
    for (int32_t i = 0; i < aSelect.TableRefCount(); ++i)
        while (TkrSqlRootNode* derived = aSelect.TableRef(i)->TableExp()) {
            if (!derived->Simplify(aContext)) break;
            changed = true;
        }
    while (TkrSqlCondExp* where = aSelect.CondExpWhere()) {
        if (!where->Simplify(aContext)) break;
        changed = true;
    }
    // The order matters. With changed in front, the rewrites would be skipped whenever a part had
    // been simplified. A successful ExistsToIn also puts off the flattening: EXISTS (SELECT 1 FROM
    // T2 WHERE T2.c = A.m) becomes an IN in one call and can become a join in the next.
    return ExistsToIn(aSelect) || FlattenInSubquery(aSelect) || changed;
}

// Peels one wrapper per round, so a column wrapped twice takes two rounds. The result points into
// the same tree and stays owned by it; where a layer is more than a wrapper, that layer itself is
// returned.
TkrSqlSimpleExpression* krValueExpression(TkrSqlSimpleExpression* aExpression) {
    while (aExpression != nullptr && aExpression->TermCount() == 1 &&
           aExpression->Term(0)->FactorCount() == 1 && aExpression->Term(0)->Factor(0)->Is<TkrSqlFacCond>() &&
           !aExpression->Term(0)->Factor(0)->UnaryMinus()) {
        const TkrSqlCondExp* condition =
            static_cast<TkrSqlFacCond*>(aExpression->Term(0)->Factor(0))->Condition();
        if (condition == nullptr || condition->CondTermCount() != 1 ||
            condition->CondTerm(0)->CondFactorCount() != 1)
            break;
        const TkrSqlCondFactor* factor = condition->CondTerm(0)->CondFactor(0);
        const TkrSqlCP* primary = factor->CondPrimary();
        // NOT or a real comparison makes the layer a truth value of its own, so peeling stops
        // there.
        if (factor->FUnaryNot || primary == nullptr || !primary->Is<TkrSqlCPSimple>() ||
            !primary->IsBareExpression())
            break;
        aExpression = static_cast<const TkrSqlCPSimple*>(primary)->SimpleExp1();
    }
    return aExpression;
}

TkrSqlFieldRef* krPlainColumnOf(TkrSqlSimpleExpression* aExpression) {
    TkrSqlSimpleExpression* value = krValueExpression(aExpression);
    return value != nullptr ? value->PlainReference() : nullptr;
}

std::unique_ptr<TkrSqlSimpleExpression> krColumnExpression(TkrSqlNode* aParent, std::u16string_view aTable,
                                                           std::u16string_view aField,
                                                           bool aAddedByWildcard) {
    // Created from the outside in, because each node needs its parent's address, and attached from
    // the inside out. Moving a unique_ptr leaves the node where it is, so the parent pointers stay
    // valid. The caller has to attach the result under aParent.
    auto expression = std::make_unique<TkrSqlSimpleExpression>(aParent);
    auto term = std::make_unique<TkrSqlTerm>(expression.get());
    auto factor = std::make_unique<TkrSqlFacColumn>(term.get());
    auto reference = std::make_unique<TkrSqlFieldRef>(factor.get());
    if (!aTable.empty()) reference->SetTableNameStr(aTable);
    reference->SetFieldNameStr(aField);
    reference->AddedByWildcard = aAddedByWildcard;
    factor->SetFieldRef(std::move(reference));
    term->AddFactor(std::move(factor));
    expression->AddTerm(std::move(term));
    return expression;
}

bool krSelectRefersTo(TkrSqlSELECT& aSelect, std::u16string_view aTableName) {
    // Checked over all FROM items before anything else, so an alias equal to the name hides even
    // an INTO target or a stored table of that name.
    for (int32_t i = 0; i < aSelect.TableRefCount(); ++i)
        if (krSameTextAscii(aSelect.TableRef(i)->AliasStr(), aTableName)) return false;
    if (krSameTextAscii(aSelect.FTargetTable.Get(), aTableName)) return true;
    for (int32_t i = 0; i < aSelect.TableRefCount(); ++i) {
        TkrSqlTableRef& item = *aSelect.TableRef(i);
        if (item.TableExp() != nullptr ? item.TableExp()->RefersTo(aTableName)
                                       : krSameTextAscii(item.TableNameStr(), aTableName))
            return true;
    }
    // A sub-query of the selection or of WHERE answers for its own FROM items.
    return AnyNode(aSelect, [&](TkrSqlNode& aNode) {
        if (aNode.Is<TkrSqlFieldRef>()) return static_cast<TkrSqlFieldRef&>(aNode).RefersTo(aTableName);
        // The identity test prevents endless recursion should the walk hand back aSelect itself.
        // The recursive call applies the alias rule afresh to the sub-query's own FROM items.
        return &aNode != &aSelect && aNode.Is<TkrSqlSELECT>() &&
               krSelectRefersTo(static_cast<TkrSqlSELECT&>(aNode), aTableName);
    });
}

bool krSelectRefersTo2(TkrSqlSELECT& aSelect, std::u16string_view aTableName,
                       std::u16string_view aColumnName) {
    // Derived tables are asked separately, because the walk below does not reach the FROM items.
    for (int32_t i = 0; i < aSelect.TableRefCount(); ++i)
        if (TkrSqlRootNode* derived = aSelect.TableRef(i)->TableExp();
            derived != nullptr && derived->RefersTo2(aTableName, aColumnName))
            return true;
    return AnyReference(aSelect, [&](TkrSqlFieldRef& aReference) {
        return krSameTextAscii(aReference.FieldNameStr(), aColumnName) &&
               (aReference.TableNameStr().empty() || krSameTextAscii(aReference.TableNameStr(), aTableName));
    });
}

bool krSelectRefersToTemp(const TkrSqlSELECT& aSelect) {
    for (int32_t i = 0; i < aSelect.TableRefCount(); ++i) {
        const TkrSqlTableRef& item = *aSelect.TableRef(i);
        const std::u16string name = item.TableNameStr();
        // The empty test guards name[0] for items without a table name.
        if (!name.empty() && name[0] == u'#' && !IsReservedMetaTableName(name)) return true;
        if (item.TableExp() != nullptr && item.TableExp()->Is<TkrSqlSELECT>() &&
            krSelectRefersToTemp(static_cast<const TkrSqlSELECT&>(*item.TableExp())))
            return true;
    }
    return false;
}

bool krSelectAllColumnReferencesQualified(TkrSqlSELECT& aSelect, std::u16string_view aAliasName,
                                          std::vector<std::u16string>& aQualRefList) {
    // Needed because a SELECT without selections could otherwise pass with nothing examined.
    // Selections without any column reference, such as constants alone, do answer true.
    if (aSelect.SelectionCount() == 0) return false;
    return !AnyReference(aSelect, [&](TkrSqlFieldRef& aReference) {
        // The visitor answers true for a reference that fails, which ends the search. On a false
        // result aQualRefList may therefore hold just the columns met before that reference;
        // nothing here clears it, before or after.
        return !aReference.AllColumnReferencesQualified(aAliasName, aQualRefList);
    });
}

}  // namespace kr
