#include "engine/sql/query/sql_select_rewrites.h"

#include <functional>
#include <memory>

#include "engine/sql/expr/arithmetic.h"
#include "engine/sql/expr/conditions.h"
#include "engine/sql/proxy/sql_meta_table_names.h"
#include "engine/sql/query/sql_select.h"
#include "engine/sql/tree/sql_field_ref.h"

namespace kr {

namespace {

constexpr std::u16string_view kDummyTable = u"#dummy";

// Calls aVisit for every node below the selection list and WHERE, sub-queries included, until one
// answers true; answers whether one did.
bool AnyNode(TkrSqlSELECT& aSelect, const std::function<bool(TkrSqlNode&)>& aVisit) {
    bool found = false;
    const TkrSqlCallback callback = [&](TkrSqlNode& aNode, void*) {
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
        return aNode.Is<TkrSqlFieldRef>() && aVisit(static_cast<TkrSqlFieldRef&>(aNode));
    });
}

}  // namespace

bool krSimplifySelect(TkrSqlSELECT& aSelect, TkrSqlContext* aContext) {
    if (aSelect.TableRefCount() == 0) {
        auto dummy = std::make_unique<TkrSqlTableRef>(&aSelect);
        dummy->FTableName.Set(kDummyTable);
        aSelect.AddTableRef(std::move(dummy));
        return true;
    }
    for (int32_t i = 0; i < aSelect.SelectionCount(); ++i)
        if (TkrSqlSimpleExpression* expression = aSelect.Selection(i)->Expression();
            expression != nullptr && expression->Simplify(aContext))
            return true;
    for (int32_t i = 0; i < aSelect.TableRefCount(); ++i)
        if (TkrSqlRootNode* derived = aSelect.TableRef(i)->TableExp();
            derived != nullptr && derived->Simplify(aContext))
            return true;
    return aSelect.CondExpWhere() != nullptr && aSelect.CondExpWhere()->Simplify(aContext);
}

bool krSelectRefersTo(TkrSqlSELECT& aSelect, std::u16string_view aTableName) {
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
        return &aNode != &aSelect && aNode.Is<TkrSqlSELECT>() &&
               krSelectRefersTo(static_cast<TkrSqlSELECT&>(aNode), aTableName);
    });
}

bool krSelectRefersTo2(TkrSqlSELECT& aSelect, std::u16string_view aTableName,
                       std::u16string_view aColumnName) {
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
        if (!name.empty() && name[0] == u'#' && !IsReservedMetaTableName(name)) return true;
        if (item.TableExp() != nullptr && item.TableExp()->Is<TkrSqlSELECT>() &&
            krSelectRefersToTemp(static_cast<const TkrSqlSELECT&>(*item.TableExp())))
            return true;
    }
    return false;
}

bool krSelectAllColumnReferencesQualified(TkrSqlSELECT& aSelect, std::u16string_view aAliasName,
                                          std::vector<std::u16string>& aQualRefList) {
    if (aSelect.SelectionCount() == 0) return false;
    return !AnyReference(aSelect, [&](TkrSqlFieldRef& aReference) {
        return !aReference.AllColumnReferencesQualified(aAliasName, aQualRefList);
    });
}

}  // namespace kr
