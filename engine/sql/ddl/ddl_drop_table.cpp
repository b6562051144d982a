#include "engine/sql/ddl/ddl_drop_table.h"

#include <memory>
#include <vector>

#include "engine/dictionary/data_dictionary.h"
#include "engine/server/sql_engine_classes.h"
#include "engine/sql/ddl/ddl_catalog_references.h"
#include "engine/sql/proxy/sql_database_proxy.h"
#include "engine/sql/proxy/sql_table_proxy.h"
#include "engine/sql/tree/psm_stream.h"
#include "platform/string_list.h"

namespace kr {

namespace {

constexpr std::u16string_view kForeignKeyIndex = u"$SQL$FOREIGNKEY$DETAIL$INDEX#";

std::u16string Quoted(std::u16string_view aName) { return u"\"" + std::u16string(aName) + u"\""; }

// The table a foreign-key index of a table points to: the text after the "$" that follows the number
// after the prefix; empty for any other index.
std::u16string ReferencedTableOf(std::u16string_view aIndexName) {
    const size_t prefix = aIndexName.find(kForeignKeyIndex);
    if (prefix == std::u16string_view::npos) return {};
    const size_t dollar = aIndexName.find(u'$', prefix + kForeignKeyIndex.size());
    if (dollar == std::u16string_view::npos) return {};
    return std::u16string(aIndexName.substr(dollar + 1));
}

// A table whose foreign-key side was taken off, with its dictionary from before.
struct TkrChangedMaster {
    std::u16string Name;
    std::unique_ptr<TkrDataDictionary> Before;
};

// Puts every changed table back into its dictionary from before; the failure that made it necessary is
// the one reported, so a table that cannot be put back is passed over.
void PutBack(TkrSqlDatabaseProxy& aDatabase, std::vector<TkrChangedMaster>& aChanged) noexcept {
    for (auto it = aChanged.rbegin(); it != aChanged.rend(); ++it) {
        try {
            if (auto table =
                    aDatabase.TableByName(nullptr, u"", it->Name, u"", somWriteExclusive, false, u""))
                table->RestoreDictionary(*it->Before);
        } catch (...) {
        }
    }
}

}  // namespace

uint32_t TkrSqlDROPTABLE::Execute(TkrSqlContext*, bool, TkrAbstractCursor*&, int32_t&, int32_t&) {
    CheckNoProcessingMode(u"DROP TABLE");
    CheckDDLAllowed();
    TkrSqlDatabaseProxy& database = Database()->GetDatabase(DatabaseNameStr());
    const std::u16string tableName = TableNameStr();
    if (FCheckExists && !database.TableExists(tableName, u"")) return 0;

    if (!tableName.starts_with(u"#")) {
        const std::u16string subject = u"The table " + Quoted(tableName);
        krCheckStoredObjectReferences(database, tableName, u"", subject, u"dropped");
        std::u16string referring;
        if (krAnyTableRefersTo(database, tableName, referring))
            throw EkrInternalSQLException(subject + u" cannot be dropped. It is referred to from the table " +
                                          Quoted(referring));
    }

    std::unique_ptr<TkrSqlTableProxy> table =
        database.TableByName(this, u"", tableName, u"", somWriteExclusive, false, u"");
    if (!table) {
        const std::u16string what = database.TableExists(tableName, u"")
                                        ? u"Unable to open table for exclusive use:"
                                        : u"No such table:";
        const std::u16string name = &database == Database()
                                        ? Quoted(tableName)
                                        : Quoted(DatabaseNameStr()) + u"." + Quoted(tableName);
        throw EkrInternalSQLException(u"Can't DROP table. " + what + name + u" " + LocationStr());
    }

    // The foreign keys onto other tables come off those tables first (one onto the table itself goes
    // with it). Each changed table keeps its dictionary from before until the table is gone.
    std::vector<TkrChangedMaster> changed;
    try {
        std::vector<std::pair<std::u16string, std::u16string>> foreignKeys;  // referenced table, index
        for (int32_t i = 0, n = table->IndexCount(); i < n; ++i) {
            const std::u16string index = table->IndexName(i);
            std::u16string referenced = ReferencedTableOf(index);
            if (!referenced.empty() && !os::CaseFoldEquals(referenced, tableName))
                foreignKeys.emplace_back(std::move(referenced), index);
        }
        for (const auto& [referenced, index] : foreignKeys) {
            std::unique_ptr<TkrSqlTableProxy> master =
                database.TableByName(this, u"", referenced, u"", somWriteExclusive, false, u"");
            if (!master) RaiseUnableToOpenTable(referenced, u"");
            auto before = std::make_unique<TkrDataDictionary>();
            before->Assign(*master->Cursor()->ac_GetDictionary());
            changed.push_back({referenced, std::move(before)});
            master->RemoveConstraint(tableName, index, u"");
        }
        table.reset();
        database.DeleteTable(tableName);
    } catch (...) {
        table.reset();
        PutBack(database, changed);
        throw;
    }

    // The table is gone: its triggers go too.
    TkrSqlCatalogLock lock(database);
    if (lock.Catalog() != nullptr)
        for (const std::u16string& trigger : lock.Catalog()->TriggerListByTarget(tableName))
            lock.Catalog()->DeleteTrigger(trigger);
    return 0;
}

void TkrSqlDROPTABLE::Assign(const TkrSqlNode& aSource) {
    CheckAssignable(aSource);
    const auto& source = static_cast<const TkrSqlDROPTABLE&>(aSource);
    if (&source == this) return;
    TkrSqlRootNode::Assign(aSource);
    FCheckExists = source.FCheckExists;
    FTableName.Set(source.TableNameStr());
    FDatabaseName.Set(source.FDatabaseName.Get());
}

bool TkrSqlDROPTABLE::Equals(const TkrSqlNode& aNode) const {
    if (!aNode.Is<TkrSqlDROPTABLE>()) return false;
    const auto& o = static_cast<const TkrSqlDROPTABLE&>(aNode);
    return os::CaseFoldEquals(TableNameStr(), o.TableNameStr()) &&
           os::CaseFoldEquals(FDatabaseName.Get(), o.FDatabaseName.Get()) && FCheckExists == o.FCheckExists;
}

void TkrSqlDROPTABLE::LoadFromStream(TkrSqlPSMReader& aStream) {
    FTableName = krSqlStoredName(aStream.ReadLString());
    FCheckExists = aStream.ReadBool();
}

void TkrSqlDROPTABLE::SaveToStream(TkrSqlPSMWriter& aStream) const {
    aStream.WriteLString(TableNameStr());
    aStream.WriteBool(FCheckExists);
}

std::u16string TkrSqlDROPTABLE::ToString() const {
    return std::u16string(u"DROP TABLE ") + (FCheckExists ? u"IF EXISTS " : u"") + TableNameStr();
}

}  // namespace kr
