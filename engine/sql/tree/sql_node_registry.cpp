// The node-class registry: the storable node classes of this folder are entered on first use, before
// any lookup or other registration, so that the registry is only read once it is filled.
#include <mutex>

#include "engine/sql/tree/sql_block.h"
#include "engine/sql/tree/sql_columns.h"
#include "engine/sql/tree/sql_field_ref.h"
#include "engine/sql/tree/sql_flow_statements.h"
#include "engine/sql/tree/sql_node.h"
#include "engine/sql/tree/sql_set_passwords.h"

namespace kr {

namespace detail {
void RaiseClassAlreadyRegistered() { throw EkrInternalSQLException(u"Class already registered"); }

void EnsureBuiltinSqlNodeClasses() {
    static std::once_flag once;
    std::call_once(once, [] {
        TkrRegisterableClasses::Register<TkrSqlBlock>();
        TkrRegisterableClasses::Register<TkrSqlColumn>();
        TkrRegisterableClasses::Register<TkrSqlFieldRef>();
        TkrRegisterableClasses::Register<TkrSqlInsertItem>();
        TkrRegisterableClasses::Register<TkrSqlNodeList>();
        TkrRegisterableClasses::Register<TkrSqlSetPasswords>();
        TkrRegisterableClasses::Register<TkrSqlStatementBlock>();
        // The statements of procedural control flow, stored with routine bodies.
        TkrRegisterableClasses::Register<TkrSqlBreakStatement>();
        TkrRegisterableClasses::Register<TkrSqlContinueStatement>();
        TkrRegisterableClasses::Register<TkrSqlRETURN>();
    });
}
}  // namespace detail

const TkrSqlNodeClass* FindSqlNodeClass(std::u16string_view aClassName) {
    detail::EnsureBuiltinSqlNodeClasses();
    return TkrSqlNode::FindRegisteredClass(aClassName);
}

std::unique_ptr<TkrSqlNode> CreateNodeByClassName(std::u16string_view aClassName, TkrSqlNode* aOwner) {
    if (aClassName.empty()) return nullptr;
    const TkrSqlNodeClass* nodeClass = FindSqlNodeClass(aClassName);
    if (nodeClass == nullptr || !nodeClass->IsNodeCreatable())
        throw EkrInternalSQLException(u"Type %s is not registered with the PSM streaming system",
                                      {aClassName});
    return nodeClass->CreateNode(aOwner);
}

}  // namespace kr
