// Builder rule of SET PASSWORDS [[ADD | REMOVE] 'password' {, 'password'}].
#include "engine/sql/builder/sql_builder.h"
#include "engine/sql/tree/sql_set_passwords.h"

namespace kr {

namespace {

std::unique_ptr<TkrSqlRootNode> BuildSetPasswords(TkrSqlBuilder& aBuilder, TkrSqlNode* aParent) {
    // A stored body is kept compiled in the catalog: a password written in it would be stored there.
    for (const TkrSqlNode* node = aParent; node != nullptr; node = node->Parent())
        if (ClassChainHasName(&node->ClassType(), u"TkrSqlCREATE"))
            throw EkrInternalSQLException(
                u"SET PASSWORDS is not allowed in the body of a stored routine, trigger or view");
    auto statement = std::make_unique<TkrSqlSetPasswords>(aParent);
    aBuilder.Skip(2);  // SET PASSWORDS
    if (!aBuilder.Opt()) {
        statement->SetMode(spRemoveAll);
        return statement;
    }
    TkrSqlSetPasswordsMode mode = spReplaceWithList;
    if (aBuilder.Opt()) {
        mode = aBuilder.Alt() == 0 ? spAddList : spRemoveList;
        aBuilder.Skip();
    }
    statement->SetMode(mode);
    aBuilder.List([&] { statement->AddPassword(aBuilder.Take()); });
    return statement;
}

}  // namespace

void krRegisterPasswordsRules(TkrSqlBuilderRules& aRules) {
    aRules.SetStatementRule(TkrSqlStatementKind::SetPasswords, &BuildSetPasswords);
}

}  // namespace kr
