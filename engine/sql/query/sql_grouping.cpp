#include "engine/sql/query/sql_grouping.h"

#include <algorithm>
#include <map>
#include <unordered_set>

#include "engine/dictionary/data_dictionary.h"
#include "engine/dictionary/indices_descriptors.h"
#include "engine/dictionary/key_descriptors.h"
#include "engine/dictionary/key_engines.h"
#include "engine/dictionary/locale_descriptor.h"
#include "engine/foundation/exceptions.h"
#include "engine/server/server_table_cursor.h"
#include "engine/sql/expr/aggregates.h"
#include "engine/sql/expr/arithmetic.h"
#include "engine/sql/expr/conditions.h"
#include "engine/sql/expr/contains_predicate.h"
#include "engine/sql/expr/factors.h"
#include "engine/sql/expr/parameters.h"
#include "engine/sql/expr/predicates.h"
#include "engine/sql/expr/value_rules.h"
#include "engine/sql/proxy/sql_database_proxy.h"
#include "engine/sql/proxy/sql_field_defs.h"
#include "engine/sql/proxy/sql_field_proxy.h"
#include "engine/sql/proxy/sql_record_copier.h"
#include "engine/sql/proxy/sql_table_proxy.h"
#include "engine/sql/query/sql_group_columns.h"
#include "engine/sql/query/sql_joins.h"
#include "engine/sql/query/sql_order_by.h"
#include "engine/sql/query/sql_row_builder.h"
#include "engine/sql/query/sql_select.h"
#include "engine/sql/query/sql_select_rewrites.h"
#include "engine/sql/query/sql_values_lists.h"
#include "engine/sql/tree/sql_context.h"
#include "engine/sql/tree/sql_field_ref.h"
#include "engine/storage/deadline.h"

namespace kr {

namespace {

// The value of one field of a table proxy's current record, as a factor: the accumulators of a
// grouped query read the grouping table through it.
class TkrSqlFacStoredValue : public TkrSqlFac {
    KR_SQL_NODE_CLASS(TkrSqlFacStoredValue, TkrSqlFac)

    explicit TkrSqlFacStoredValue(TkrSqlNode* aParent) : TkrSqlFac(aParent) {}
    TkrSqlFieldProxy* Field = nullptr;

    void CheckType(TkrSqlContext*) override { SetCheckedType(Field->GetType()); }
    void Clear() override {}
    void Assign(const TkrSqlNode& aSource) override {
        CheckAssignable(aSource);
        Field = static_cast<const TkrSqlFacStoredValue&>(aSource).Field;
    }
    bool Equals(const TkrSqlNode& aNode) const override {
        return aNode.Is<TkrSqlFacStoredValue>() &&
               static_cast<const TkrSqlFacStoredValue&>(aNode).Field == Field;
    }
    const TkrLocaleDescriptor* GetLocaleDesc(TkrSqlContext*) override { return Field->GetLocaleDesc(); }
    int32_t GetSize(TkrSqlContext*) override { return Field->GetSize(); }
    int32_t GetDecimals(TkrSqlContext*) override { return Field->GetDecimals(); }
    std::u16string GetTitle(bool) const override { return Field->Name(); }
    os::Variant GetValue(TkrSqlContext*) override { return Field->GetValue(); }
    bool IsField(TkrSqlContext*, TkrSqlFieldProxy*& aField) override {
        aField = Field;
        return true;
    }
    bool IsCorrelatedSubquery(TkrSqlContext*) override { return false; }
    bool IsDeterministic(TkrSqlContext*, bool) override { return true; }
    bool RefersTo(std::u16string_view) const override { return false; }
    bool RefersTo2(std::u16string_view, std::u16string_view) const override { return false; }
    bool RefersToContextVars(TkrSqlContext*) override { return false; }
    bool AllColumnReferencesQualified(std::u16string_view) const override { return true; }
    void LoadFromStream(TkrSqlPSMReader&) override { RaiseNotImplemented(u"LoadFromStream"); }
    void SaveToStream(TkrSqlPSMWriter&) const override { RaiseNotImplemented(u"SaveToStream"); }
    std::u16string ToString() const override { return u" " + Field->Name(); }
    void Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool) override {
        aCallback(*this, aUserData);
    }
};

std::unique_ptr<TkrSqlSimpleExpression> StoredValueExpression(TkrSqlNode* aParent, TkrSqlFieldProxy& aField) {
    auto expression = std::make_unique<TkrSqlSimpleExpression>(aParent);
    auto term = std::make_unique<TkrSqlTerm>(expression.get());
    auto factor = std::make_unique<TkrSqlFacStoredValue>(term.get());
    factor->Field = &aField;
    term->AddFactor(std::move(factor));
    expression->AddTerm(std::move(term));
    return expression;
}

TkrSqlSimpleExpression* ColumnExpression(TkrSqlSELECT& aSelect, int32_t aIndex) {
    return static_cast<TkrSqlSimpleExpression*>(aSelect.ColumnList().GetColumn(aIndex).Info());
}

// The column reference an expression is made of alone; a function call (ABS(SUM(a))) is none, its
// arguments answer for themselves as in any other expression.
TkrSqlFieldRef* PlainColumn(TkrSqlSimpleExpression* aExpression) {
    TkrSqlSimpleExpression* value = krValueExpression(aExpression);
    TkrSqlFac* factor = value != nullptr ? value->SingleFactor() : nullptr;
    if (factor == nullptr || !factor->Is<TkrSqlFacColumn>() || factor->UnaryMinus()) return nullptr;
    TkrSqlFieldRef* reference = static_cast<TkrSqlFacColumn*>(factor)->FieldRef();
    return reference != nullptr && reference->FunctionRef() == nullptr ? reference : nullptr;
}

// The aggregate an expression is made of alone (COUNT(*) as a selection), nullptr otherwise.
TkrSqlAggregate* SingleAggregate(TkrSqlSimpleExpression* aExpression) {
    TkrSqlSimpleExpression* value = krValueExpression(aExpression);
    TkrSqlFac* factor = value != nullptr ? value->SingleFactor() : nullptr;
    if (factor == nullptr || !factor->Is<TkrSqlFacAgg>() || factor->UnaryMinus()) return nullptr;
    return static_cast<TkrSqlFacAgg*>(factor)->Aggregate();
}

// Whether the aggregate's argument names columns (one at least) and all of them are columns of
// enclosing queries, which are listed in aFields.
bool OverOuterColumnsOnly(TkrSqlAggregate& aAggregate, std::vector<TkrSqlFieldProxy*>& aFields) {
    TkrSqlSimpleExpression* argument = aAggregate.SimpleExpression();
    if (argument == nullptr) return false;
    bool outer = true;
    argument->Traverse(
        [&](TkrSqlNode& aNode, void*) {
            if (!aNode.Is<TkrSqlFieldRef>()) return;
            auto& reference = static_cast<TkrSqlFieldRef&>(aNode);
            // A column not bound yet is not looked up here (its query may not have opened its tables):
            // it counts as the aggregate's own query's.
            if (!reference.TypeKnown()) {
                outer = false;
                return;
            }
            TkrSqlFieldProxy* field = reference.GetField(nullptr, false);
            if (field == nullptr) return;  // a local variable or a function
            if (reference.IsOuterReference(nullptr))
                aFields.push_back(field);
            else
                outer = false;
        },
        nullptr, false);
    return outer && !aFields.empty();
}

void CheckArgumentType(TkrSqlAggregate& aAggregate, TkrSqlContext* aContext) {
    TkrSqlSimpleExpression* argument = aAggregate.SimpleExpression();
    if (argument != nullptr && !krAggValidType(aAggregate.AgFunction(), argument->GetType(aContext)))
        throw EkrInternalSQLException(
            u"The %s aggregate function requires a numeric expression as its argument.",
            {std::u16string_view(krAggFunctionName(aAggregate.AgFunction()))});
}

// The counters of a run over rows, deleted again however the run ends.
struct CounterGuard {
    std::vector<TkrSqlAggregate*>& Aggregates;
    ~CounterGuard() {
        for (TkrSqlAggregate* aggregate : Aggregates) aggregate->DeleteCounter();
    }
};

// The nodes inside the aggregates of the trees a query's checks look at (its selection, HAVING), and inside
// this query's aggregates written in nested queries: gathered once for all the checks of one run. A tree
// shares no node with another, so that one set answers for each of them.
class TNodesInAggregates {
  public:
    explicit TNodesInAggregates(TkrSqlSELECT& aSelect) : FSelect(aSelect) {}
    TNodesInAggregates(const TNodesInAggregates&) = delete;
    TNodesInAggregates& operator=(const TNodesInAggregates&) = delete;

    // Whether aInner, a node of the tree aNode, stands inside one of those aggregates.
    bool Contains(TkrSqlNode& aNode, const TkrSqlNode* aInner) {
        if (!FNestedAdded) {
            FNestedAdded = true;
            for (TkrSqlAggregate* aggregate : TkrSqlSelectGrouping::CollectAggregates(FSelect))
                AddAggregate(*aggregate);
        }
        if (std::find(FTrees.begin(), FTrees.end(), &aNode) == FTrees.end()) {
            FTrees.push_back(&aNode);
            aNode.Traverse(
                [&](TkrSqlNode& aVisited, void*) {
                    if (aVisited.Is<TkrSqlAggregate>()) AddAggregate(aVisited);
                },
                nullptr, false);
        }
        return FNodes.count(aInner) != 0;
    }

  private:
    void AddAggregate(TkrSqlNode& aAggregate) {
        if (!FAggregates.insert(&aAggregate).second) return;
        aAggregate.Traverse([&](TkrSqlNode& aInner, void*) { FNodes.insert(&aInner); }, nullptr, true);
    }

    TkrSqlSELECT& FSelect;
    bool FNestedAdded = false;
    std::vector<const TkrSqlNode*> FTrees;
    std::unordered_set<const TkrSqlNode*> FAggregates;
    std::unordered_set<const TkrSqlNode*> FNodes;
};

// The first column reference of the query in aNode (aggregate arguments and nested queries aside) that
// is not one of aGrouped (an empty aGrouped accepts none), nullptr when there is none.
TkrSqlFieldRef* UngroupedReference(TkrSqlSELECT& aSelect, TkrSqlNode& aNode, TkrSqlContext* aContext,
                                   const std::vector<TkrSqlFieldProxy*>& aGrouped,
                                   TNodesInAggregates& aInAggregates) {
    std::vector<TkrSqlFieldRef*> references;
    aNode.Traverse(
        [&](TkrSqlNode& aVisited, void*) {
            if (aVisited.Is<TkrSqlFieldRef>()) references.push_back(&static_cast<TkrSqlFieldRef&>(aVisited));
        },
        nullptr, false);
    for (TkrSqlFieldRef* reference : references) {
        if (reference->OwnerSelect() != &aSelect || aInAggregates.Contains(aNode, reference)) continue;
        TkrSqlFieldProxy* field = reference->GetField(aContext, true);
        if (field == nullptr || reference->IsOuterReference(aContext)) continue;
        if (std::find(aGrouped.begin(), aGrouped.end(), field) == aGrouped.end()) return reference;
    }
    return nullptr;
}

// Every column reference of the query in aNode (aggregate arguments and nested queries aside) must be
// one of aGrouped; an empty aGrouped accepts none.
void CheckGroupedReferences(TkrSqlSELECT& aSelect, TkrSqlNode& aNode, TkrSqlContext* aContext,
                            const std::vector<TkrSqlFieldProxy*>& aGrouped,
                            TNodesInAggregates& aInAggregates) {
    if (TkrSqlFieldRef* reference = UngroupedReference(aSelect, aNode, aContext, aGrouped, aInAggregates))
        throw EkrInternalSQLException(
            u"The column reference \"%s\" must either appear in the grouping list or in an aggregate "
            u"expression",
            {reference->GetField(aContext, true)->Name()});
    // An inner query sees the group through the group columns only; one inside an aggregate's argument
    // runs for each row the aggregate reads, and sees that row.
    std::vector<TkrSqlFieldRef*> inner;
    aNode.Traverse(
        [&](TkrSqlNode& aVisited, void*) {
            if (aVisited.Is<TkrSqlFieldRef>() && aVisited.OwnerSelect() != &aSelect)
                inner.push_back(&static_cast<TkrSqlFieldRef&>(aVisited));
        },
        nullptr, true);
    if (inner.empty()) return;
    std::vector<const TkrSqlTableProxy*> own;
    for (int32_t i = 0; i < aSelect.TableRefCount(); ++i) own.push_back(aSelect.TableRef(i)->Table());
    for (TkrSqlFieldRef* reference : inner) {
        if (aInAggregates.Contains(aNode, reference)) continue;
        TkrSqlFieldProxy* field = reference->GetField(aContext, false);
        if (field == nullptr || std::find(own.begin(), own.end(), field->OwnerTable()) == own.end() ||
            std::find(aGrouped.begin(), aGrouped.end(), field) != aGrouped.end())
            continue;
        throw EkrInternalSQLException(
            u"Correlated column referenced must appear in the grouping list:%s.%s %s",
            {reference->TableNameStr(), reference->FieldNameStr(), reference->LocationStr()});
    }
}

// Runs aBody in an implicit transaction of aDatabase with aTable in batch post mode.
template <class Body>
void InBatchTransaction(TkrSqlDatabaseProxy& aDatabase, TkrSqlTableProxy* aTable, Body&& aBody) {
    if (const uint32_t code = aDatabase.StartTransaction(false, true, false))
        throw EkrSqlDatabaseProxyException(code);
    try {
        if (aTable != nullptr) aTable->BeginBatchPostMode();
        try {
            aBody();
        } catch (...) {
            if (aTable != nullptr) aTable->EndBatchPostMode(true);
            throw;
        }
        if (aTable != nullptr) aTable->EndBatchPostMode(false);
    } catch (...) {
        try {
            aDatabase.AbortTransaction();
        } catch (...) {
            // The body's error is the one to report.
        }
        throw;
    }
    aDatabase.Commit();
}

bool ConstantFalseWhere(TkrSqlSELECT& aSelect, TkrSqlContext* aContext) {
    return aSelect.WhereIsConstant(aContext) && aSelect.CondExpWhere()->AsBoolean(aContext) != tsbTrue;
}

bool HavingHolds(TkrSqlSELECT& aSelect, TkrSqlContext* aContext) {
    return !aSelect.FCondExpHaving || aSelect.FCondExpHaving->AsBoolean(aContext) == tsbTrue;
}

// The result row in aResult's record buffer, stored when aPost.
void InsertResultRow(TkrSqlSELECT& aSelect, TkrSqlTableProxy& aResult, TkrSqlContext* aContext,
                     bool aPost = true) {
    aResult.Insert();
    for (int32_t i = 0; i < aSelect.ColumnList().Count(); ++i)
        aResult.FieldNC(i)->SetValue(ColumnExpression(aSelect, i)->GetValue(aContext));
    if (aPost) aResult.Post();
}

// Turns aValue into what a field of aType (Int64 or Double) that stored it gives back, when the field
// stores it as the number it is: NULL stays NULL, an Integer or Int64 becomes an Int64 in an Int64 field
// and a Double in a Double field, a Double stays a Double in a Double field. False, aValue untouched, for
// any other value, which the field's conversion has to take.
bool AsStoredNumber(TkrFieldType aType, os::Variant& aValue) noexcept {
    const os::TVarType kind = aValue.Type();
    if (kind == os::varEmpty || kind == os::varNull) {
        aValue = os::Variant::Null();
        return true;
    }
    const bool integer = kind == os::varInteger || kind == os::varInt64;
    if (aType == krtInt64 && integer) {
        aValue.SetInt64(aValue.SignedBits());
        return true;
    }
    if (aType == krtDouble && integer) {
        aValue.SetDouble(static_cast<double>(aValue.SignedBits()));
        return true;
    }
    return aType == krtDouble && kind == os::varDouble;
}

// Each value of aRow as a field of aResult's row being inserted stores and gives it back.
void SetAndReadBack(TkrSqlTableProxy& aResult, std::vector<os::Variant>& aRow) {
    aResult.Insert();
    for (size_t i = 0; i < aRow.size(); ++i) aResult.FieldNC(int32_t(i))->SetValue(aRow[i]);
    for (size_t i = 0; i < aRow.size(); ++i) aRow[i] = aResult.FieldC(int32_t(i))->GetValue();
}

}  // namespace

bool TkrSqlSelectGrouping::IsGrouped(TkrSqlSELECT& aSelect) {
    return (aSelect.FGroupColumnList && aSelect.FGroupColumnList->Count() > 0) || aSelect.FCondExpHaving ||
           !CollectAggregates(aSelect).empty();
}

std::vector<TkrSqlAggregate*> TkrSqlSelectGrouping::CollectAggregates(TkrSqlSELECT& aSelect) {
    // Which query an aggregate belongs to is settled by the binding: once bound, the list is kept for it.
    TkrSqlSELECT::TAggregates& kept = aSelect.FAggregates;
    const bool bound = aSelect.Bound > 0 && !aSelect.Binding;
    if (bound && kept.Bound == aSelect.Bound && kept.BoundGen == aSelect.BoundGen) return kept.List;
    std::vector<TkrSqlAggregate*> aggregates;
    const auto collect = [&](TkrSqlNode& aNode, void*) {
        if (aNode.Is<TkrSqlAggregate>() && AggregateQuery(static_cast<TkrSqlAggregate&>(aNode)) == &aSelect)
            aggregates.push_back(&static_cast<TkrSqlAggregate&>(aNode));
    };
    // A * expands to columns only: the written selections hold every aggregate.
    for (int32_t i = 0; i < aSelect.SelectionCount(); ++i)
        aSelect.Selection(i)->Traverse(collect, nullptr, true);
    if (aSelect.FCondExpHaving) aSelect.FCondExpHaving->Traverse(collect, nullptr, true);
    if (bound) kept = TkrSqlSELECT::TAggregates{aSelect.Bound, aSelect.BoundGen, aggregates};
    return aggregates;
}

TkrSqlSELECT* TkrSqlSelectGrouping::AggregateQuery(TkrSqlAggregate& aAggregate) {
    auto* owner = static_cast<TkrSqlSELECT*>(aAggregate.OwnerSelect());
    std::vector<TkrSqlFieldProxy*> outer;
    if (owner == nullptr || !OverOuterColumnsOnly(aAggregate, outer)) return owner;
    // The enclosing query whose tables hold the columns takes the aggregate when the nested query
    // stands in its selection or HAVING. In its WHERE the aggregate is refused as one written there; in
    // its FROM the nested query aggregates its own rows.
    const TkrSqlNode* below = owner;
    for (TkrSqlNode* node = owner->Parent(); node != nullptr; below = node, node = node->Parent()) {
        if (!node->Is<TkrSqlSELECT>()) continue;
        auto& query = static_cast<TkrSqlSELECT&>(*node);
        std::vector<const TkrSqlTableProxy*> tables;
        for (int32_t i = 0; i < query.TableRefCount(); ++i) tables.push_back(query.TableRef(i)->Table());
        const bool holds = std::all_of(outer.begin(), outer.end(), [&](TkrSqlFieldProxy* aField) {
            return std::find(tables.begin(), tables.end(), aField->OwnerTable()) != tables.end();
        });
        if (!holds) continue;
        if (query.FCondExpWhere && below == query.FCondExpWhere.get())
            throw EkrInternalSQLException(u"Aggregate functions are not allowed in a WHERE clause");
        const bool grouping = below->Is<TkrSqlSelection>() || below == query.fOrigSelectionList.get() ||
                              (query.FCondExpHaving && below == query.FCondExpHaving.get());
        return grouping ? &query : owner;
    }
    return owner;
}

void TkrSqlSelectGrouping::CheckGroupedSelection(TkrSqlSELECT& aSelect, TkrSqlContext* aContext,
                                                 const std::vector<TkrSqlFieldProxy*>& aGrouped) {
    for (TkrSqlSelection* selection : aSelect.FSelectionList) {
        TkrSqlSimpleExpression* expression = selection->Expression();
        (void)expression->GetType(aContext);
        if (krValueExpression(expression)->IsAggregate(true)) continue;
        bool grouped = false;
        if (const TkrSqlFieldRef* reference = PlainColumn(expression)) {
            grouped =
                !aGrouped.empty() && aSelect.FGroupColumnList->Contains(aContext, reference->FieldNameStr());
        } else {
            // A set of its own for each item: typing the item above may have bound its nested queries.
            TNodesInAggregates inAggregates(aSelect);
            grouped = UngroupedReference(aSelect, *expression, aContext, aGrouped, inAggregates) == nullptr;
        }
        if (!grouped)
            aSelect.RaiseStatementError(
                u"Column references must either be in aggregate functions or grouped on: \"" +
                krTrimBlanks(selection->ToString()) + u"\"");
    }
}

void TkrSqlSelectGrouping::CheckAggregatedSelection(TkrSqlSELECT& aSelect, TkrSqlContext* aContext) {
    CheckGroupedSelection(aSelect, aContext, {});
}

std::unique_ptr<TkrIndexDescriptor> TkrSqlSelectGrouping::MakeSingleColumnIndex(TkrSqlFieldProxy& aField,
                                                                                bool aDescending) {
    std::unique_ptr<TkrIndexDescriptor> index =
        TkrIndexDescriptor::CreateStandalone(0, u"singlecolumnindex", 0);
    auto& key = static_cast<TkrCompKeyDescriptor&>(index->KeyDescriptor());
    TkrKeyFieldDescriptor& keyField =
        krIsTextKeyType(aField.GetType()) ? key.Add(0, &TkrTextKeyFieldDescriptor::ClassInfo) : key.Add(0);
    keyField.SetAscend(!aDescending);
    const std::vector<std::u16string> custom{u"Name=" + aField.Name()};
    keyField.SetCustomStrings(&custom);
    if (const TkrLocaleDescriptor* locale = aField.GetLocaleDesc()) {
        TkrLocaleDescriptor& copy = keyField.AddLocaleDescriptor();
        copy.SetLocale(locale->Locale());
        copy.SetFlags(locale->Flags());
    }
    return index;
}

std::unique_ptr<TkrSqlTableProxy> TkrSqlSelectGrouping::BuildGroupedResult(TkrSqlSELECT& aSelect,
                                                                           TkrSqlContext* aContext,
                                                                           int64_t& aRecordsRead) {
    if (std::unique_ptr<TkrSqlTableProxy> walked = BuildByIndexWalk(aSelect, aContext)) return walked;
    std::unique_ptr<TkrSqlTableProxy> result =
        aSelect.FGroupColumnList && aSelect.FGroupColumnList->Count() > 0
            ? ExecuteGrouped(aSelect, aContext, aRecordsRead)
            : ExecuteAggregated(aSelect, aContext, aRecordsRead);
    TkrSqlSelectOrdering::SortResult(aSelect, *result);
    return aSelect.ApplyTopLimit(std::move(result));
}

namespace {

// The COUNT(*) that is the whole selection of a query over one table without WHERE and HAVING, nullptr
// for any other query: the table's record count answers it.
TkrSqlAggregate* CountOfTable(TkrSqlSELECT& aSelect) {
    if (aSelect.CondExpWhere() != nullptr || aSelect.FCondExpHaving || aSelect.TableRefCount() != 1 ||
        aSelect.ColumnList().Count() != 1)
        return nullptr;
    TkrSqlAggregate* count = SingleAggregate(ColumnExpression(aSelect, 0));
    return count != nullptr && count->AgFunction() == agCount && count->SimpleExpression() == nullptr
               ? count
               : nullptr;
}

}  // namespace

bool TkrSqlSelectGrouping::YieldsRowInRecordBuffer(TkrSqlSELECT& aSelect) {
    return !(aSelect.FGroupColumnList && aSelect.FGroupColumnList->Count() > 0) && !aSelect.FDistinct &&
           !(aSelect.FOrderList && aSelect.FOrderList->Count() > 0) && aSelect.LimitInt() < 0 &&
           IsGrouped(aSelect) && CountOfTable(aSelect) == nullptr;
}

bool TkrSqlSelectGrouping::BuildAggregatedRow(
    TkrSqlSELECT& aSelect, TkrSqlContext* aContext, int64_t& aRecordsRead,
    const std::function<TkrSqlTableProxy&(const TkrSqlFieldDefList&)>& aTableFor, bool aUseIndex,
    bool& aKeyed, bool aOnePass, std::vector<os::Variant>& aRow) {
    return AggregateRows(aSelect, aContext, aRecordsRead, aTableFor, false, aUseIndex, &aKeyed,
                         aOnePass ? 1 : 0, &aRow);
}

bool TkrSqlSelectGrouping::ReadsInOnePass(TkrSqlSELECT& aSelect) {
    TkrSqlCondExp* where = aSelect.CondExpWhere();
    if (aSelect.TableRefCount() != 1 || (where != nullptr && where->CondTermCount() > 1)) return false;
    bool nested = false;
    const auto find = [&](TkrSqlNode& aNode, void*) {
        if (&aNode != &aSelect && aNode.Is<TkrSqlSELECT>()) nested = true;
    };
    for (int32_t i = 0; i < aSelect.SelectionCount(); ++i)
        aSelect.Selection(i)->Traverse(find, nullptr, true);
    if (where != nullptr) where->Traverse(find, nullptr, true);
    if (aSelect.FCondExpHaving) aSelect.FCondExpHaving->Traverse(find, nullptr, true);
    return !nested;
}

std::unique_ptr<TkrSqlTableProxy> TkrSqlSelectGrouping::ExecuteAggregated(TkrSqlSELECT& aSelect,
                                                                          TkrSqlContext* aContext,
                                                                          int64_t& aRecordsRead) {
    const TkrColumnList& columns = aSelect.ColumnList();
    // COUNT(*) of one table: its record count, no record read.
    if (CountOfTable(aSelect) != nullptr) {
        TkrSqlFieldDefList defs;
        TkrSqlFieldDefArgs args;
        const std::u16string name = columns.GetColumn(0).Name();
        args.aName = name.empty() ? u"COUNT()" : std::u16string_view(name);
        args.aType = krtInt64;
        defs.AddField(args);
        std::unique_ptr<TkrSqlTableProxy> result = aSelect.NewResultTable(defs);
        const int64_t records = aSelect.TableRef(0)->Table()->GetRecordCount();
        result->Insert();
        result->FieldNC(0)->SetValue(os::Variant(records));
        result->Post();
        return result;
    }
    std::unique_ptr<TkrSqlTableProxy> result;
    AggregateRows(
        aSelect, aContext, aRecordsRead,
        [&](const TkrSqlFieldDefList& aDefs) -> TkrSqlTableProxy& {
            result = aSelect.NewResultTable(aDefs);
            return *result;
        },
        true);
    return result;
}

bool TkrSqlSelectGrouping::AggregateRows(
    TkrSqlSELECT& aSelect, TkrSqlContext* aContext, int64_t& aRecordsRead,
    const std::function<TkrSqlTableProxy&(const TkrSqlFieldDefList&)>& aTableFor, bool aPost, bool aUseIndex,
    bool* aKeyed, int aOnePass, std::vector<os::Variant>* aRow) {
    TkrSqlDatabaseProxy& database = *aSelect.Database();
    const TkrColumnList& columns = aSelect.ColumnList();
    CheckAggregatedSelection(aSelect, aContext);
    std::vector<TkrSqlAggregate*> aggregates = CollectAggregates(aSelect);
    for (TkrSqlAggregate* aggregate : aggregates) CheckArgumentType(*aggregate, aContext);
    // The result: integer columns widen to Int64.
    std::vector<TkrFieldType> types;
    types.reserve(size_t(columns.Count()));
    for (int32_t i = 0; i < columns.Count(); ++i) {
        const TkrFieldType type = ColumnExpression(aSelect, i)->GetType(aContext);
        types.push_back(IsIntegerType(type) ? krtInt64 : type);
    }
    TkrSqlTableProxy* result = nullptr;
    const auto makeResult = [&] {
        TkrSqlFieldDefList defs;
        std::vector<std::u16string> names;
        for (int32_t i = 0; i < columns.Count(); ++i) names.push_back(columns.GetColumn(i).Name());
        for (int32_t i = 0; i < columns.Count(); ++i) {
            TkrSqlSimpleExpression* expression = ColumnExpression(aSelect, i);
            TkrSqlFieldDefArgs args;
            args.aName = names[size_t(i)];
            args.aType = types[size_t(i)];
            args.aUnit = expression->GetSize(aContext);
            args.aDec = expression->GetDecimals(aContext);
            args.Expression = expression;
            defs.AddField(args, expression->GetLocaleDesc(aContext));
        }
        result = &aTableFor(defs);
    };
    // Values handed out as they are: the table is made only when a value needs its field's conversion.
    const bool straight = aRow != nullptr && std::all_of(types.begin(), types.end(), [](TkrFieldType aType) {
                              return aType == krtInt64 || aType == krtDouble;
                          });
    if (!straight) makeResult();
    if (aSelect.FCondExpHaving) {
        TNodesInAggregates inAggregates(aSelect);
        CheckGroupedReferences(aSelect, *aSelect.FCondExpHaving, aContext, {}, inAggregates);
    }
    CounterGuard guard{aggregates};
    for (TkrSqlAggregate* aggregate : aggregates)
        aggregate->CreateCounter(aggregate->SimpleExpression(), aContext);
    const TkrSqlRowBuilderUse keptBuilder = aSelect.RowBuilder(aContext, TkrSqlSELECT::rbAggregate);
    TkrSqlRowBuilder& builder = *keptBuilder;
    aSelect.HandOverContainsSearch(builder);
    // MIN or MAX of one column: read through an index on it in the needed direction, up to the first
    // value (NULLs, which an index may deliver first, are passed over).
    TkrSqlAggregate* extreme = nullptr;
    TkrSqlFieldProxy* field = nullptr;
    TkrSqlColumnScope scope;
    if (aggregates.size() == 1 && aSelect.TableRefCount() == 1 &&
        (aggregates[0]->AgFunction() == agMin || aggregates[0]->AgFunction() == agMax) &&
        aggregates[0]->SimpleExpression() != nullptr &&
        aggregates[0]->SimpleExpression()->IsField(aContext, field) && field != nullptr) {
        extreme = aggregates[0];
        // The kept builder's last run asked for the same order.
        if (!builder.RequestLastOrder())
            builder.SetOrderByDescriptor(MakeSingleColumnIndex(*field, extreme->AgFunction() == agMax));
        scope.AddColumn(field->Name());
        builder.OrderByScope = &scope;
    }
    bool row = false;
    bool convertLater = false;
    const auto run = [&] {
        if (!ConstantFalseWhere(aSelect, aContext)) {
            int32_t read = 0;
            builder.Execute(
                aUseIndex,
                [&](void*) {
                    if (extreme == nullptr) {
                        for (TkrSqlAggregate* aggregate : aggregates) aggregate->Update(aContext);
                        return true;
                    }
                    if (extreme->SimpleExpression()->GetValue(aContext).IsNull()) return true;
                    extreme->Update(aContext);
                    return builder.SortedState() != ssOrdered;
                },
                jmNone, nullptr, read);
            aRecordsRead += builder.RecordsRead();
            if (aKeyed != nullptr) *aKeyed = builder.WasOptimized();
        }
        // While the text is only bound no row was read: the aggregates' values would be wrong, and
        // neither HAVING nor the selection is evaluated.
        row = !(aContext != nullptr && aContext->BindingOnly) && HavingHolds(aSelect, aContext);
        if (!row) return;
        if (aRow == nullptr) {
            InsertResultRow(aSelect, *result, aContext, aPost);
            return;
        }
        aRow->resize(types.size());
        bool asTheyAre = straight;
        for (size_t i = 0; i < types.size(); ++i) {
            os::Variant& value = (*aRow)[i];
            value = ColumnExpression(aSelect, int32_t(i))->GetValue(aContext);
            if (asTheyAre) asTheyAre = AsStoredNumber(types[i], value);
        }
        if (!asTheyAre && result != nullptr) SetAndReadBack(*result, *aRow);
        convertLater = !asTheyAre && result == nullptr;
    };
    // Rows read in one pass come under the lock of their table for the whole pass, and only the query's
    // own result takes the row: no transaction is needed. Any other reading is one transaction.
    if (aOnePass < 0 ? ReadsInOnePass(aSelect) : aOnePass == 1)
        run();
    else
        InBatchTransaction(database, nullptr, run);
    // A value the straight way could not take: the table is made now, outside the reading's transaction.
    if (convertLater) {
        makeResult();
        SetAndReadBack(*result, *aRow);
    }
    return row;
}

std::unique_ptr<TkrSqlTableProxy> TkrSqlSelectGrouping::ExecuteGrouped(TkrSqlSELECT& aSelect,
                                                                       TkrSqlContext* aContext,
                                                                       int64_t& aRecordsRead) {
    TkrSqlDatabaseProxy& database = *aSelect.Database();
    if (aSelect.Logging()) aSelect.LogNormal(u"Grouped query");
    TkrSqlGroupColumnList& groupList = *aSelect.FGroupColumnList;
    const int32_t groupCount = groupList.Count();
    // The grouping table: the group columns, then one column per aggregate.
    TkrSqlFieldDefList defs;
    std::vector<TkrSqlFieldProxy*> sourceFields;
    std::vector<std::u16string> names;
    names.reserve(size_t(groupCount) * 2);
    for (int32_t i = 0; i < groupCount; ++i) {
        TkrSqlGroupColumn& column = *groupList.Column(i);
        const std::u16string table = column.TableNameStr();
        if (!table.empty()) {
            bool known = false;
            // A table inside a joined FROM item is named by its own name or alias.
            std::vector<std::u16string> joinedNames;
            for (int32_t k = 0; k < aSelect.TableRefCount() && !known; ++k) {
                TkrSqlTableRef& item = *aSelect.TableRef(k);
                known = krSameTextAscii(item.Label(), table) ||
                        (krIsJoinedTable(item) && krJoinedColumnsOf(item, table, joinedNames));
            }
            if (!known)
                throw EkrInternalSQLException(
                    u"Grouping field \"%s\" references a table that is not valid in this context.",
                    {krTrimBlanks(column.ToString())});
        }
        bool outer = false;
        TkrSqlFieldProxy* field = aSelect.BindColumn(aContext, u"", table, column.FieldNameStr(),
                                                     column.FieldName(), &column, bsNormal, outer, true);
        if (field == nullptr)
            aSelect.RaiseInvalidColumnReference(table + u"." + column.FieldNameStr() + column.FieldNameLoc());
        const std::u16string name = SanitizedColumnName(column.QualifiedName(aContext));
        for (const std::u16string& earlier : names)
            if (krSameTextAscii(earlier, name))
                throw EkrInternalSQLException(u"Duplicate Group by item: " + name);
        names.push_back(name);
        sourceFields.push_back(field);
        TkrSqlFieldDefArgs args;
        args.aName = names.back();
        args.aType = field->GetType();
        args.aUnit = field->GetSize();
        args.aDec = field->GetDecimals();
        defs.AddField(args, field->GetLocaleDesc());
    }
    std::vector<TkrSqlAggregate*> aggregates = CollectAggregates(aSelect);
    for (size_t n = 0; n < aggregates.size(); ++n) {
        TkrSqlAggregate& aggregate = *aggregates[n];
        CheckArgumentType(aggregate, aContext);
        TkrSqlSimpleExpression* argument = aggregate.SimpleExpression();
        names.push_back(SanitizedColumnName(aggregate.GetTitle(true) + u"$" + os::IntToStr(int64_t(n))));
        TkrSqlFieldDefArgs args;
        args.aName = names.back();
        args.aAggregate = true;
        if (aggregate.AgFunction() == agAvg || argument == nullptr) {
            args.aType = krtDouble;
            args.aDec = aggregate.AgFunction() == agAvg ? 2 : 0;
            defs.AddField(args);
        } else {
            args.aType = argument->GetType(aContext);
            args.aUnit = argument->GetSize(aContext);
            args.aDec = argument->GetDecimals(aContext);
            defs.AddField(args, argument->GetLocaleDesc(aContext));
        }
    }
    CheckGroupedSelection(aSelect, aContext, sourceFields);
    std::unique_ptr<TkrSqlTableProxy> grouping = database.CreateTemporaryTableWithoutIndex(&aSelect, defs);

    // "GroupByIndex" over the group columns of the grouping table, text under the column's locale and
    // flags, case-sensitive: the same comparison that finds the end of a group below. Its key fields also
    // name the source fields, so that the row builder can tell an index of the source with that order.
    const auto groupByIndex = [&] {
        std::unique_ptr<TkrIndexDescriptor> index =
            TkrIndexDescriptor::CreateStandalone(0, u"GroupByIndex", 0);
        auto& key = static_cast<TkrCompKeyDescriptor&>(index->KeyDescriptor());
        for (int32_t i = 0; i < groupCount; ++i) {
            TkrSqlFieldProxy& field = *grouping->FieldNC(i);
            TkrKeyFieldDescriptor* keyField = nullptr;
            if (krIsTextKeyType(field.GetType())) {
                auto& text = static_cast<TkrTextKeyFieldDescriptor&>(
                    key.Add(i, &TkrTextKeyFieldDescriptor::ClassInfo));
                text.SetIgnoreCase(false);
                if (const TkrLocaleDescriptor* locale = field.GetLocaleDesc()) {
                    TkrLocaleDescriptor& copy = text.AddLocaleDescriptor();
                    copy.SetLocale(locale->Locale());
                    copy.SetFlags(locale->Flags());
                }
                keyField = &text;
            } else {
                keyField = &key.Add(i);
            }
            const std::vector<std::u16string> custom{u"Name=" + sourceFields[size_t(i)]->Name()};
            keyField->SetCustomStrings(&custom);
        }
        return index;
    };

    // The grouping rows stay in memory while they fit, sorted there by the same comparison; past the
    // budget they go to the grouping table, which is sorted as a whole.
    std::unique_ptr<TkrSqlRowImages> kept;
    if (TkrSqlRowImages::Usable(*grouping)) {
        kept = std::make_unique<TkrSqlRowImages>(*grouping);
        if (!kept->SetOrder(*groupByIndex())) kept.reset();
    }
    // The rows that pass WHERE. One table may deliver them in group order through an index of its own;
    // text columns never count on that, as the index need not compare them as the groups do.
    bool inGroupOrder = false;
    if (!ConstantFalseWhere(aSelect, aContext)) {
        const TkrSqlRowBuilderUse keptBuilder = aSelect.RowBuilder(aContext, TkrSqlSELECT::rbGrouped);
        TkrSqlRowBuilder& builder = *keptBuilder;
        aSelect.HandOverContainsSearch(builder);
        TkrSqlRecordCopier copier(false, false);
        for (int32_t i = 0; i < groupCount; ++i) copier.Add(sourceFields[size_t(i)], grouping->FieldNC(i));
        // Each aggregate's argument, with the source field whose bytes it copies when it needs no
        // conversion.
        struct TArgument {
            TkrSqlSimpleExpression* Expression;
            TkrSqlFieldProxy* Field;
            const TkrSqlFieldProxy* Copied;
        };
        std::vector<TArgument> arguments;
        for (size_t n = 0; n < aggregates.size(); ++n)
            if (TkrSqlSimpleExpression* argument = aggregates[n]->SimpleExpression()) {
                TkrSqlSimpleExpression* value = krRowValueExpression(argument, aContext);
                TkrSqlFieldProxy* field = grouping->FieldNC(groupCount + int32_t(n));
                arguments.push_back({value, field, krCopiedSourceField(value, *field, aContext)});
            }
        copier.CantBlit = !arguments.empty();
        const auto writeRow = [&](void*) {
            grouping->Insert();
            for (const TArgument& argument : arguments)
                if (argument.Copied != nullptr)
                    krCopyFieldValue(*argument.Copied, *argument.Field);
                else
                    argument.Field->SetValue(argument.Expression->GetValue(aContext));
            copier.Execute();
            if (kept && kept->Add()) return true;
            if (kept) {
                kept->Spill();
                kept.reset();
            }
            grouping->Post();
            return true;
        };
        TkrSqlColumnScope scope;
        for (TkrSqlFieldProxy* field : sourceFields) scope.AddColumn(field->Name());
        const bool anyText =
            std::any_of(sourceFields.begin(), sourceFields.end(),
                        [](TkrSqlFieldProxy* aField) { return krIsTextKeyType(aField->GetType()); });
        if (aSelect.TableRefCount() == 1 && !anyText && scope.Count() == groupCount) {
            builder.SetOrderByDescriptor(groupByIndex());
            builder.OrderByScope = &scope;
        }
        InBatchTransaction(database, grouping.get(), [&] {
            int32_t read = 0;
            builder.Execute(true, writeRow, jmNone, nullptr, read);
        });
        aRecordsRead += builder.RecordsRead();
        inGroupOrder = builder.OrderByScope != nullptr && builder.SortedState() == ssOrdered;
    }
    if (inGroupOrder) {
        aSelect.LogVerbose(u"Rows read in group order: no sort needed");
    } else if (kept) {
        kept->Sort();
    } else {
        std::unique_ptr<TkrIndexDescriptor> index = groupByIndex();
        const uint32_t code = krSortTemporaryTable(*grouping, *index);
        if (code == 12289)
            throw EkrSqlException(12289, u"Not all columns specified in GROUP BY clause are sortable");
        if (code != 0) throw EkrSqlException(code);
    }

    // One result row per group that passes HAVING.
    // Every item has been typed, its nested queries bound, by now: one set serves all the checks.
    TNodesInAggregates inAggregates(aSelect);
    for (int32_t i = 0; i < aSelect.ColumnList().Count(); ++i)
        CheckGroupedReferences(aSelect, *ColumnExpression(aSelect, i), aContext, sourceFields, inAggregates);
    if (aSelect.FCondExpHaving)
        CheckGroupedReferences(aSelect, *aSelect.FCondExpHaving, aContext, sourceFields, inAggregates);
    std::unique_ptr<TkrSqlTableProxy> result =
        aSelect.NewResultTable(*aSelect.BuildResultFieldDefs(aContext));
    std::vector<std::unique_ptr<TkrSqlSimpleExpression>> readers;
    CounterGuard guard{aggregates};
    for (size_t n = 0; n < aggregates.size(); ++n) {
        TkrSqlExprNode* argument = aggregates[n]->SimpleExpression();
        if (argument == nullptr) {
            aggregates[n]->CreateCounter(nullptr, aContext);
            continue;
        }
        readers.push_back(StoredValueExpression(aggregates[n], *grouping->FieldNC(groupCount + int32_t(n))));
        aggregates[n]->CreateCounter(readers.back().get(), aContext);
    }
    // The column references of a group row read the group's values, which go into spare record buffers
    // of their tables while the row is written.
    std::map<TkrSqlTableProxy*, std::vector<uint8_t>> spare;
    for (TkrSqlFieldProxy* field : sourceFields) {
        TkrSqlTableProxy* table = field->OwnerTable();
        if (spare.count(table) != 0) continue;
        std::vector<uint8_t>& buffer = spare[table];
        buffer.assign(table->RecordBuffer(), table->RecordBuffer() + table->RecordLen());
    }
    struct RestoreBuffers {
        std::map<TkrSqlTableProxy*, std::vector<uint8_t>>& Spare;
        ~RestoreBuffers() {
            for (auto& entry : Spare) entry.first->SetRecordBuffer(nullptr);
        }
    } restore{spare};
    for (auto& entry : spare) entry.first->SetRecordBuffer(entry.second.data());

    std::vector<os::Variant> last(static_cast<size_t>(groupCount)), values(static_cast<size_t>(groupCount));
    bool haveGroup = false;
    int64_t groups = 0, rows = 0;
    // The context's records-read count stamps each group, as it stamps each row while rows are read: a
    // correlated sub-query of the selection or of HAVING is evaluated again for every group.
    struct RestoreStamp {
        TkrSqlContext* Context;
        int64_t Count;
        ~RestoreStamp() {
            if (Context != nullptr) Context->RecordsRead = Count;
        }
    } stamp{aContext, aContext != nullptr ? aContext->RecordsRead : 0};
    const auto writeGroup = [&] {
        if (aContext != nullptr) aContext->StampNewRow();
        for (int32_t i = 0; i < groupCount; ++i) sourceFields[size_t(i)]->SetValue(last[size_t(i)]);
        if (HavingHolds(aSelect, aContext)) {
            InsertResultRow(aSelect, *result, aContext);
            ++groups;
        }
        for (TkrSqlAggregate* aggregate : aggregates) aggregate->ResetCounters();
    };
    // aSameKeyBytes: the group columns hold the bytes of the row before, which is of this group then.
    const auto walkRow = [&](bool aSameKeyBytes) {
        bool newGroup = !haveGroup;
        for (int32_t i = 0; i < groupCount && !(haveGroup && aSameKeyBytes); ++i) {
            TkrSqlFieldProxy& field = *grouping->FieldNC(i);
            values[size_t(i)] = field.GetValue();
            if (!newGroup &&
                krCompareVariantsNullsEqual(values[size_t(i)], last[size_t(i)], field.GetLocale(),
                                            field.GetLocaleFlags()) != krCmpEqual)
                newGroup = true;
        }
        if (newGroup) {
            if (haveGroup) writeGroup();
            last.swap(values);
            haveGroup = true;
        }
        for (TkrSqlAggregate* aggregate : aggregates) aggregate->Update(aContext);
        if (++rows % 4096 == 0) krCheckThreadDeadline();
        return true;
    };
    InBatchTransaction(database, result.get(), [&] {
        if (kept)
            kept->ForEach(walkRow);
        else
            grouping->Iterate([&](void*) { return walkRow(false); }, nullptr, false, false);
        if (haveGroup) writeGroup();
    });
    if (aSelect.Logging()) aSelect.LogNormal(u"Groups written:" + os::IntToStr(groups));
    return result;
}

}  // namespace kr

namespace kr {

namespace {

// The state of one walk over the keys of an index.
struct TIndexWalk {
    TkrCompKeyEngine* Engine = nullptr;
    TkrSqlTableProxy* Destination = nullptr;
    // Per result column: the key field it copies, or -1 for a count.
    std::vector<int32_t> KeyFields;
    // Per result column that is a count: whether it counts the first key field (NULLs not counted).
    std::vector<bool> CountsFirstField;
    int32_t KeyFieldCount = 0;
    std::vector<uint8_t> Group;  // the first key of the group being collected
    int64_t Keys = 0;            // keys in that group; 0 before the first key

    bool FirstFieldNull() const { return (Group[0] & 1) != 0; }
    void WriteGroup() {
        Destination->Insert();
        for (size_t i = 0; i < KeyFields.size(); ++i) {
            os::Variant value = KeyFields[i] >= 0
                                    ? Engine->KeyAsVariant(Group.data(), KeyFields[i])
                                    : os::Variant(CountsFirstField[i] && FirstFieldNull() ? 0 : Keys);
            Destination->FieldNC(static_cast<int32_t>(i))->SetValue(value);
        }
        Destination->Post();
    }
    static TkrKeyIteratorResult Step(void* aCookie, int64_t, const uint8_t* aKey) {
        auto& walk = *static_cast<TIndexWalk*>(aCookie);
        if (walk.Keys > 0 && walk.Engine->CompareKey(aKey, walk.Group.data(), walk.KeyFieldCount, 0) == 0) {
            ++walk.Keys;
            return kirSkipKey;
        }
        if (walk.Keys > 0) walk.WriteGroup();
        walk.Engine->CopyKey(aKey, walk.Group.data());
        walk.Keys = 1;
        return kirSkipKey;
    }
};

// Whether a walk over the index whose first key segment is aFirst delivers the rows in ORDER BY order:
// 0 walking forward, 1 backward, -1 when the result is to be sorted. So it is when ORDER BY is one item
// on the result column that copies the first key field (a key of a type that is not text: an ORDER BY
// of text sorts under the column's locale, which the index need not share), and the NULLs come where
// the item wants them in the direction walked.
int WalkOrder(TkrSqlSELECT& aSelect, TkrSqlTableProxy& aResult, const std::vector<int32_t>& aKeyFields,
              TkrFieldType aFirstType, const TkrSqlIndexSegmentInfo& aFirst) {
    if (!aSelect.FOrderList || aSelect.FOrderList->Count() != 1 || krIsTextKeyType(aFirstType) ||
        aFirst.IsTextKey)
        return -1;
    const TkrSqlOrderItem& item = *(*aSelect.FOrderList)[0];
    const int32_t field = item.Column() != nullptr ? TkrSqlSelectOrdering::OrderColumnFieldIndex(
                                                         aSelect, aResult, item.Column()->QualifiedName())
                                                   : item.FIndex - 1;
    if (field < 0 || field >= static_cast<int32_t>(aKeyFields.size()) || aKeyFields[size_t(field)] != 0)
        return -1;
    const bool backward = item.FDescending == aFirst.Ascending;
    const auto nullsFirst = [](TkrNullBehaviour aBehaviour, bool aReversed) {
        if (aBehaviour == nbTop) return aReversed ? 0 : 1;
        if (aBehaviour == nbBottom) return aReversed ? 1 : 0;
        return -1;  // another placement: never taken as the walk's
    };
    const int walked = nullsFirst(aFirst.NullBehaviour, backward);
    const int wanted = nullsFirst(item.FNullBehaviour, false);
    return walked >= 0 && walked == wanted ? int(backward) : -1;
}

}  // namespace

std::unique_ptr<TkrSqlTableProxy> TkrSqlSelectGrouping::BuildByIndexWalk(TkrSqlSELECT& aSelect,
                                                                         TkrSqlContext* aContext) {
    const bool grouped = aSelect.FGroupColumnList && aSelect.FGroupColumnList->Count() > 0;
    if ((!grouped && !aSelect.FDistinct) || aSelect.TableRefCount() != 1 ||
        aSelect.CondExpWhere() != nullptr || aSelect.FCondExpHaving ||
        aSelect.TableRef(0)->Table() == nullptr)
        return nullptr;
    TkrSqlTableProxy& table = *aSelect.TableRef(0)->Table();
    // The result of a derived table or a join is a temporary table of the query's own: it may be given
    // the index to walk.
    const bool tempResult = aSelect.TableRef(0)->TableExp() != nullptr;
    if (tempResult && !table.IsTemp()) return nullptr;
    auto* cursor = dynamic_cast<TkrServerTableCursor*>(table.Cursor());
    if (cursor == nullptr) return nullptr;
    aSelect.LogVerbose(u"Looking for index to iterate grouping");
    // The key fields, and what each result column takes from a group.
    std::vector<TkrSqlFieldProxy*> keyFields;
    TIndexWalk walk;
    const TkrColumnList& columns = aSelect.ColumnList();
    if (grouped) {
        TkrSqlGroupColumnList& groupList = *aSelect.FGroupColumnList;
        for (int32_t k = 0; k < groupList.Count(); ++k) {
            TkrSqlFieldProxy* field = table.FieldByName(groupList.Column(k)->FieldNameStr());
            if (field == nullptr) return nullptr;
            keyFields.push_back(field);
        }
    }
    bool countSeen = false;
    for (int32_t i = 0; i < columns.Count(); ++i) {
        TkrSqlSimpleExpression* expression = ColumnExpression(aSelect, i);
        TkrSqlFieldProxy* field = nullptr;
        if (TkrSqlAggregate* count = SingleAggregate(expression)) {
            // Counts only (checked below), after the plain columns.
            if (!grouped) return nullptr;
            TkrSqlSimpleExpression* argument = count->SimpleExpression();
            // COUNT(x) is answered from the keys only when x is the first group column itself: over a
            // join's result x2.a has the letters of the group column x1.a but NULLs of its own.
            if (argument != nullptr) {
                TkrSqlFieldProxy* counted = nullptr;
                if (!krValueExpression(argument)->IsField(aContext, counted) || counted == nullptr ||
                    keyFields.empty() || counted != keyFields[0])
                    return nullptr;
            }
            walk.KeyFields.push_back(-1);
            walk.CountsFirstField.push_back(argument != nullptr);
            countSeen = true;
            continue;
        }
        TkrSqlSimpleExpression* value = krValueExpression(expression);
        if (countSeen || !value->IsField(aContext, field) || field == nullptr ||
            field->OwnerTable() != &table)
            return nullptr;
        if (grouped) {
            // A grouped column must be the group column of its place.
            const size_t k = walk.KeyFields.size();
            if (k >= keyFields.size() || keyFields[k] != field) return nullptr;
        } else {
            keyFields.push_back(field);
        }
        walk.KeyFields.push_back(static_cast<int32_t>(walk.KeyFields.size()));
        walk.CountsFirstField.push_back(false);
    }
    if (grouped) {
        TkrSqlAggregateList counts(&aSelect);
        for (TkrSqlAggregate* aggregate : CollectAggregates(aSelect)) counts.AddUnowned(*aggregate);
        if (counts.NeedToReadRecords(aSelect)) return nullptr;
    }
    // An index on exactly the key fields whose keys hold the fields' own bytes.
    TkrDataDictionary* dictionary = cursor->ac_GetDictionary();
    std::unique_ptr<TkrCompKeyEngine> engine;
    std::u16string indexName;
    TkrSqlIndexProperties props;
    const auto findIndex = [&](std::u16string_view aOnly) {
        for (int32_t i = 0; i < table.IndexCount() && !engine; ++i) {
            const std::u16string name = table.IndexName(i);
            if (!aOnly.empty() && name != aOnly) continue;
            props = krReadIndexProperties(table, name);
            if (props.Filtered || props.KeyFieldCount != static_cast<int32_t>(keyFields.size())) continue;
            bool fits = true;
            for (size_t k = 0; k < keyFields.size() && fits; ++k) {
                const TkrSqlIndexSegmentInfo& segment = props.Segments[k];
                fits = segment.FieldNo == keyFields[k]->Index() && !segment.IgnoreCase &&
                       segment.NullBehaviour != nbFilterNull && segment.NullBehaviour != nbFilterNonNull;
            }
            const TkrIndexDescriptor* descriptor =
                fits && dictionary != nullptr && dictionary->IndicesDescriptor() != nullptr
                    ? dictionary->IndicesDescriptor()->GetDescriptorFromName(name)
                    : nullptr;
            if (descriptor == nullptr || descriptor->KeyDescriptor().Filter() != nullptr ||
                dynamic_cast<const TkrCompKeyDescriptor*>(&descriptor->KeyDescriptor()) == nullptr)
                continue;
            auto candidate = std::make_unique<TkrCompKeyEngine>(descriptor->KeyDescriptor());
            for (int32_t k = 0; k < candidate->KeyFieldCount() && fits; ++k)
                fits = candidate->KeyFieldEngine(k).KeySameAsRecordFormat;
            if (!fits) continue;
            engine = std::move(candidate);
            indexName = name;
        }
    };
    findIndex(u"");
    if (!engine) {
        aSelect.LogVerbose(u"No current index found");
        // Text keys are left to the sort, which compares them as the rest of DISTINCT does.
        if (!tempResult || std::any_of(keyFields.begin(), keyFields.end(), [](TkrSqlFieldProxy* aField) {
                return krIsTextKeyType(aField->GetType());
            }))
            return nullptr;
        aSelect.LogVerbose(u"Table is temp result - creating index for grouping!");
        std::vector<TkrIndexFieldDef> segments;
        for (TkrSqlFieldProxy* field : keyFields)
            segments.emplace_back(field->Index(), false, false, 0, 0, nbTop);
        table.AddIndex(u"tempdistinctindex", idAll, false, segments, u"");
        findIndex(u"tempdistinctindex");
        if (!engine) return nullptr;
    }
    aSelect.LogNormal(u"Using index \"" + indexName + u"\" to iterate.");
    TkrSqlDatabaseProxy& database = *aSelect.Database();
    std::unique_ptr<TkrSqlTableProxy> result =
        database.CreateTemporaryTableWithoutIndex(&aSelect, *aSelect.BuildResultFieldDefs(aContext));
    walk.Engine = engine.get();
    walk.Destination = result.get();
    walk.KeyFieldCount = static_cast<int32_t>(keyFields.size());
    walk.Group.assign(engine->KeyLength() + 8u, 0);
    const int backward =
        WalkOrder(aSelect, *result, walk.KeyFields, keyFields[0]->GetType(), props.Segments[0]);
    if (backward >= 0)
        aSelect.LogVerbose(backward ? u"Index walked backwards: no sort needed"
                                    : u"Index walk in ORDER BY order");
    struct ResetIndex {
        TkrSqlTableProxy& Table;
        ~ResetIndex() { Table.SetIndex(u""); }
    } reset{table};
    table.SetIndex(indexName);
    result->BeginBatchPostMode();
    try {
        cursor->sbcIterate(nullptr, &TIndexWalk::Step, nullptr, backward == 1, &walk);
        if (walk.Keys > 0) walk.WriteGroup();
    } catch (...) {
        result->EndBatchPostMode(true);
        throw;
    }
    result->EndBatchPostMode(false);
    if (backward < 0) TkrSqlSelectOrdering::SortResult(aSelect, *result);
    return aSelect.ApplyTopLimit(std::move(result));
}

}  // namespace kr
