#include "engine/sql/ddl/ddl_catalog_references.h"

#include <memory>

#include "engine/foundation/errors.h"
#include "engine/server/sql_engine_classes.h"
#include "engine/sql/proxy/sql_database_proxy.h"
#include "engine/sql/proxy/sql_table_proxy.h"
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

bool krAnyTableRefersTo(TkrSqlDatabaseProxy& aDatabase, std::u16string_view aTable,
                        std::u16string& aRefTableName) {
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
        if (table && table->RefersTo(aTable)) {
            aRefTableName = name;
            return true;
        }
    }
    return false;
}

}  // namespace kr
