/*
 * Answers questions about parsed column lists, aggregates and an argument's value expression, and
 * registers the USING node classes. Name lookups, the decision whether grouping must read records,
 * and reference tests only inspect the tree, while Unbind passes through to the owned expression.
 * Registration runs its body once per process, however many callers ask.
 */
#include "engine/sql/query/sql_values_lists.h"

#include <mutex>

#include "engine/foundation/assertions.h"
#include "engine/foundation/exceptions.h"
#include "engine/sql/expr/aggregates.h"
#include "engine/sql/expr/arithmetic.h"
#include "engine/sql/expr/conditions.h"
#include "engine/sql/expr/expr_registry.h"
#include "engine/sql/expr/factors.h"
#include "engine/sql/query/sql_group_columns.h"
#include "engine/sql/query/sql_select.h"
#include "engine/sql/tree/psm_stream.h"
#include "engine/sql/tree/sql_field_ref.h"

namespace kr {

// --- TkrSqlUsingList ---------------------------------------------------------------------------------

bool TkrSqlUsingList::ReferencesFieldName(std::u16string_view aName) const {
    // ASCII letters match in either case; an empty list gives false.
    for (int32_t i = 0; i < Count(); ++i)
        if (krSameTextAscii(Item(i)->ColumnNameStr(), aName)) return true;
    return false;
}

std::unique_ptr<TkrSqlNode> TkrSqlUsingList::Clone(TkrSqlNode* aParent) const {
    auto copy = std::make_unique<TkrSqlUsingList>(aParent);
    copy->Assign(*this);
    return copy;
}

// --- TkrSqlAggregateList ----------------------------------------------------------------------------------

TkrSqlAggregate* TkrSqlAggregateList::Item(int32_t aIndex) const {
    // The cast is unchecked, so the list must hold nothing but TkrSqlAggregate nodes.
    return static_cast<TkrSqlAggregate*>(GetItem(aIndex));
}

bool TkrSqlAggregateList::NeedToReadRecords(TkrSqlSELECT& aSelect) const {
    // Without a group column there is nothing to count by, so records are read.
    if (!aSelect.FGroupColumnList || aSelect.FGroupColumnList->Count() == 0) return true;
    const std::u16string first = aSelect.FGroupColumnList->Column(0)->FieldNameStr();
    for (int32_t i = 0; i < Count(); ++i) {
        const TkrSqlAggregate& aggregate = *Item(i);
        // With GROUP BY g, COUNT(g) passes every test and the answer stays false; SUM(g),
        // COUNT(DISTINCT g) or COUNT(-g) returns true at once.
        if (aggregate.AgFunction() != agCount || aggregate.Distinct()) return true;
        const TkrSqlSimpleExpression* argument = aggregate.SimpleExpression();
        if (argument == nullptr) continue;
        const TkrSqlFac* factor = argument->SingleFactor();
        if (factor == nullptr || !factor->Is<TkrSqlFacColumn>() || factor->UnaryMinus()) return true;
        // The same letters as the group column: COUNT(G) for GROUP BY g reads the records.
        if (static_cast<const TkrSqlFacColumn*>(factor)->FieldRef()->FieldNameStr() != first) return true;
    }
    return false;
}

// --- TkrSqlExecParm ---------------------------------------------------------------------------------------

TkrSqlExecParm::TkrSqlExecParm(std::unique_ptr<TkrSqlSimpleExpression> aValueExp)
    : FValueExp(std::move(aValueExp)) {}
// Defined where TkrSqlSimpleExpression is complete, which deleting through the unique_ptr needs.
TkrSqlExecParm::~TkrSqlExecParm() = default;

// A parameter without an expression refers to nothing.
bool TkrSqlExecParm::RefersTo(std::u16string_view aTableName) const {
    return FValueExp && FValueExp->RefersTo(aTableName);
}

bool TkrSqlExecParm::RefersTo(std::u16string_view aTableName, std::u16string_view aColumnName) const {
    return FValueExp && FValueExp->RefersTo(aTableName, aColumnName);
}

std::u16string TkrSqlExecParm::ToString() const { return FValueExp ? FValueExp->ToString() : u""; }

void TkrSqlExecParm::Unbind() {
    if (FValueExp) FValueExp->Unbind();
}

void krRegisterSqlValueListNodeClasses() {
    static std::once_flag once;
    // Concurrent callers wait for the first to finish; if it throws, the next call runs the whole
    // body again.
    std::call_once(once, [] {
        krRegisterSqlExpressionNodeClasses();
        RegisterSqlNodeClass<TkrSqlUsingItem>();
        RegisterSqlNodeClass<TkrSqlUsingList>();
    });
}

}  // namespace kr
