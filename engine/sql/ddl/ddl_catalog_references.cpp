#include "engine/sql/ddl/ddl_catalog_references.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "engine/dictionary/data_dictionary.h"
#include "engine/dictionary/field_descriptors.h"
#include "engine/dictionary/validation_descriptors.h"
#include "engine/foundation/errors.h"
#include "engine/server/sql_engine_classes.h"
#include "engine/sql/builder/sql_builder.h"
#include "engine/sql/proxy/sql_database_proxy.h"
#include "engine/sql/proxy/sql_table_proxy.h"
#include "engine/sql/query/sql_select.h"
#include "engine/sql/tree/sql_field_ref.h"
#include "engine/sql/tree/sql_node.h"
#include "platform/string_list.h"

namespace kr {

TkrSqlCatalogLock::TkrSqlCatalogLock(TkrSqlDatabaseProxy& aDatabase)
    : fCatalog(aDatabase.CatalogReferences()) {
    if (fCatalog != nullptr) fCatalog->Lock();
}

TkrSqlCatalogLock::~TkrSqlCatalogLock() {
    if (fCatalog != nullptr) fCatalog->Unlock();
}

void krCheckStoredObjectReferences(TkrSqlDatabaseProxy& aDatabase, std::u16string_view aTable,
                                   std::u16string_view aColumn, std::u16string_view aSubject,
                                   std::u16string_view aVerb) {
    TkrSqlCatalogLock lock(aDatabase);
    if (lock.Catalog() == nullptr) return;
    static constexpr std::u16string_view kKinds[] = {u"trigger", u"user-defined function",
                                                     u"stored procedure", u"view"};
    for (int kind = 0; kind < 4; ++kind) {
        std::u16string name;
        if (lock.Catalog()->AnyRefersTo(static_cast<TkrSqlStoredObjectKind>(kind), aTable, aColumn, name))
            throw EkrInternalSQLException(std::u16string(aSubject) + u" cannot be " + std::u16string(aVerb) +
                                          u". It is referred to from the " + std::u16string(kKinds[kind]) +
                                          u" \"" + name + u"\"");
    }
}

namespace {

// Whether a sub-query of a CHECK condition reads aTable (aColumn empty) or names its column: a column
// reference there, unqualified or qualified by the table's name or alias, that carries the name.
bool ConditionRefersTo(std::u16string_view aCondition, std::u16string_view aTable,
                       std::u16string_view aColumn) {
    // The condition as the WHERE of a query, the way a CHECK is compiled; the query itself reads nothing.
    const std::unique_ptr<TkrSqlCompiledText> compiled =
        krCompileSql(u"SELECT * FROM x WHERE " + std::u16string(aCondition) + u";");
    TkrSqlRootNode* outer = compiled->Block().Statement(0);
    std::vector<TkrSqlSELECT*> queries;
    outer->Traverse(
        [&](TkrSqlNode& aNode, void*) {
            if (&aNode != outer && aNode.Is<TkrSqlSELECT>())
                queries.push_back(&static_cast<TkrSqlSELECT&>(aNode));
        },
        nullptr, true);
    for (TkrSqlSELECT* query : queries) {
        std::vector<std::u16string> labels;
        for (int32_t i = 0; i < query->TableRefCount(); ++i)
            if (os::CaseFoldEquals(query->TableRef(i)->TableNameStr(), aTable))
                labels.push_back(query->TableRef(i)->Label());
        if (labels.empty()) continue;
        if (aColumn.empty()) return true;
        bool refers = false;
        query->Traverse(
            [&](TkrSqlNode& aNode, void*) {
                if (!aNode.Is<TkrSqlFieldRef>()) return;
                const auto& reference = static_cast<TkrSqlFieldRef&>(aNode);
                if (!os::CaseFoldEquals(reference.FieldNameStr(), aColumn)) return;
                const std::u16string qualifier = reference.TableNameStr();
                refers = refers || qualifier.empty() || os::CaseFoldEquals(qualifier, aTable) ||
                         std::any_of(labels.begin(), labels.end(), [&](const std::u16string& aLabel) {
                             return os::CaseFoldEquals(qualifier, aLabel);
                         });
            },
            nullptr, true);
        if (refers) return true;
    }
    return false;
}

// Whether a CHECK constraint of aTable refers to aTarget or to its column aColumn.
bool ChecksReferTo(TkrSqlTableProxy& aTable, std::u16string_view aTarget, std::u16string_view aColumn) {
    const auto* validations = static_cast<const TkrFieldsValidationsDescriptor*>(
        aTable.Cursor()->ac_GetDictionary()->FieldsDescriptor().Validations());
    if (validations == nullptr) return false;
    for (int32_t i = 0; i < validations->ValidationCount(); ++i) {
        const auto* check =
            dynamic_cast<const TkrSqlCheckValidationDescriptor*>(&validations->ValidationDescriptor(i));
        if (check != nullptr && ConditionRefersTo(check->Constraint(), aTarget, aColumn)) return true;
    }
    return false;
}

}  // namespace

bool krAnyTableRefersTo(TkrSqlDatabaseProxy& aDatabase, std::u16string_view aTable,
                        std::u16string& aRefTableName) {
    return krAnyTableRefersTo(aDatabase, aTable, u"", aRefTableName);
}

bool krAnyTableRefersTo(TkrSqlDatabaseProxy& aDatabase, std::u16string_view aTable,
                        std::u16string_view aColumn, std::u16string& aRefTableName) {
    os::StringList tables;
    if (const uint32_t code = aDatabase.ServerDatabase()->TableGetList(tables))
        throw EkrSqlDatabaseProxyException(code);
    for (int i = 0; i < tables.Count(); ++i) {
        const std::u16string& name = tables[i];
        if (name.find(u"$SQL$") != std::u16string::npos || os::CaseFoldEquals(name, aTable)) continue;
        std::unique_ptr<TkrSqlTableProxy> table;
        try {
            table = aDatabase.TableByName(nullptr, u"", name, u"", somReadOnly, true, u"");
        } catch (const EkrBaseException& e) {
            if (e.GetErrorCode() == DBIERR_NOSUCHTABLE) continue;
            throw;
        }
        if (table &&
            ((aColumn.empty() && table->RefersTo(aTable)) || ChecksReferTo(*table, aTable, aColumn))) {
            aRefTableName = name;
            return true;
        }
    }
    return false;
}

}  // namespace kr
