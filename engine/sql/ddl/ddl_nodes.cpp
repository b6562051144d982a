/*
 * Holds what runs behind the data-definition nodes: two checks that report only by throwing, the
 * choice of a database name, and the copy, comparison, stream and text forms of the LIKE item. A
 * statement has to call the checks before it changes anything, since they undo nothing. Storing
 * and loading the LIKE item mirror each other field by field, and the registration at the end has
 * to run before such nodes are read from a stream.
 */
#include "engine/sql/ddl/ddl_nodes.h"

#include <mutex>

#include "engine/sql/ddl/ddl_alter_table.h"
#include "engine/sql/ddl/ddl_create_table.h"
#include "engine/sql/ddl/ddl_drop_table.h"
#include "engine/sql/ddl/ddl_index.h"
#include "engine/sql/parser/token_list.h"
#include "engine/sql/proxy/sql_database_proxy.h"
#include "engine/sql/tree/psm_stream.h"
#include "engine/sql/tree/sql_block.h"
#include "platform/string_list.h"

namespace kr {

TkrSqlName krSqlStoredName(std::u16string_view aValue) {
    TkrSqlName name;
    name.Set(aValue);
    return name;
}

void CheckNoProcessingMode(std::u16string_view aStatementName) {
    if (krSqlNoProcessingCount() > 0)
        throw EkrInternalSQLException(std::u16string(aStatementName) +
                                      u" not supported in no processing mode");
}

void TkrSqlDDLRootNode::CheckDDLAllowed() const {
    if (!IsDDLStatement()) return;
    // The walk goes on past blocks that are not atomic, so a plain BEGIN inside BEGIN ATOMIC is
    // refused too.
    for (const TkrSqlNode* node = Parent(); node != nullptr; node = node->Parent()) {
        if (node->Is<TkrSqlStatementBlock>() && static_cast<const TkrSqlStatementBlock*>(node)->Atomic())
            throw EkrInternalSQLException(u"DDL statements not allowed in ATOMIC blocks");
    }
}

std::u16string TkrSqlDDLRootNode::DatabaseNameOf(const TkrSqlName& aName) const {
    std::u16string name = aName.Get();
    // The result can still be empty, when there is no proxy or its default is empty.
    if (name.empty() && Database() != nullptr) name = Database()->DefaultDatabaseStr();
    return name;
}

// --- LIKE item ----------------------------------------------------------------------------------------

void TkrSqlCloneName::Assign(const TkrSqlNode& aSource) {
    // Must come before the cast: it throws for a source of another class.
    CheckAssignable(aSource);
    const auto& source = static_cast<const TkrSqlCloneName&>(aSource);
    FTableName.Set(source.TableNameStr());
    FSchemaName.Set(source.SchemaNameStr());
    FIndex = source.FIndex;
}

bool TkrSqlCloneName::Equals(const TkrSqlNode& aNode) const {
    if (!aNode.Is<TkrSqlCloneName>()) return false;
    const auto& other = static_cast<const TkrSqlCloneName&>(aNode);
    return os::CaseFoldEquals(TableNameStr(), other.TableNameStr()) &&
           os::CaseFoldEquals(SchemaNameStr(), other.SchemaNameStr()) && FIndex == other.FIndex;
}

void TkrSqlCloneName::LoadFromStream(TkrSqlPSMReader& aStream) {
    // Read in the order SaveToStream writes. Both names have the same form, so a swap would go
    // unnoticed and exchange schema and table.
    FSchemaName = krSqlStoredName(aStream.ReadLString());
    FTableName = krSqlStoredName(aStream.ReadLString());
    FIndex = aStream.ReadInt();
}

void TkrSqlCloneName::SaveToStream(TkrSqlPSMWriter& aStream) const {
    aStream.WriteLString(SchemaNameStr());
    aStream.WriteLString(TableNameStr());
    aStream.WriteInt(FIndex);
}

std::u16string TkrSqlCloneName::ToString() const {
    std::u16string text = u"LIKE ";
    const std::u16string schema = SchemaNameStr();
    if (!schema.empty()) text += schema + u".";
    return text + TableNameStr();
}

void krRegisterSqlDdlNodeClasses() {
    // Callers that arrive together wait for the first one, so the classes are registered whenever
    // this returns.
    static std::once_flag once;
    std::call_once(once, [] {
        RegisterSqlNodeClass<TkrSqlCloneName>();
        RegisterSqlNodeClass<TkrSqlCREATETABLE>();
        RegisterSqlNodeClass<TkrSqlCREATEINDEX>();
        RegisterSqlNodeClass<TkrSqlDROPINDEX>();
        RegisterSqlNodeClass<TkrSqlDROPTABLE>();
        RegisterSqlNodeClass<TkrSqlALTERTABLE>();
        RegisterSqlNodeClass<TkrSqlIndexElement>();
        RegisterSqlNodeClass<TkrSqlTableConstraint>();
        RegisterSqlNodeClass<TkrSqlTableElement>();
    });
}

}  // namespace kr
