// Builder rules of the transaction statements: START TRANSACTION [SERIALIZABLE | SNAPSHOT], COMMIT [WORK]
// and ROLLBACK [WORK].
#include "engine/sql/builder/sql_builder.h"
#include "engine/sql/stmt/sql_transaction_statements.h"

namespace kr {

namespace {

std::unique_ptr<TkrSqlRootNode> BuildStartTransaction(TkrSqlBuilder& aBuilder, TkrSqlNode* aParent) {
    auto statement = std::make_unique<TkrSqlBeginTransaction>(aParent);
    aBuilder.Skip(2);  // START TRANSACTION
    if (aBuilder.Opt()) {
        statement->fSnapshot = aBuilder.Alt() == 1;  // 0 SERIALIZABLE, 1 SNAPSHOT
        aBuilder.Skip();
    }
    return statement;
}

// COMMIT or ROLLBACK, then the optional WORK.
template <class Statement>
std::unique_ptr<TkrSqlRootNode> BuildEndTransaction(TkrSqlBuilder& aBuilder, TkrSqlNode* aParent) {
    aBuilder.Skip();
    if (aBuilder.Opt()) aBuilder.Skip();
    return std::make_unique<Statement>(aParent);
}

}  // namespace

void krRegisterTransactionRules(TkrSqlBuilderRules& aRules) {
    krRegisterTransactionStatements();
    aRules.SetStatementRule(TkrSqlStatementKind::StartTransaction, &BuildStartTransaction);
    aRules.SetStatementRule(TkrSqlStatementKind::Commit, &BuildEndTransaction<TkrSqlCommitTransaction>);
    aRules.SetStatementRule(TkrSqlStatementKind::Rollback, &BuildEndTransaction<TkrSqlRollbackTransaction>);
}

}  // namespace kr
