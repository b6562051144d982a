// Builder rules of the error-handling statements: TRY ... CATCH ... END, SIGNAL and ASSERT TABLE.
#include "engine/sql/builder/build_support.h"
#include "engine/sql/routines/psm_errors.h"

namespace kr {

namespace {

// TRY StatementList CATCH SearchCondition [StatementList] {CATCH ...} END.
std::unique_ptr<TkrSqlRootNode> BuildTry(TkrSqlBuilder& aBuilder, TkrSqlNode* aParent) {
    auto statement = std::make_unique<TkrSqlTRY>(aParent);
    aBuilder.Skip();  // TRY
    statement->FProtectedBlock = aBuilder.StatementList(statement.get());
    while (aBuilder.RepNext()) {
        aBuilder.Skip();  // CATCH
        auto part = std::make_unique<TkrSqlCatchBlock>(statement.get());
        part->FCatchPhrase = krBuildSearchCondition(aBuilder, part.get());
        if (aBuilder.Opt()) part->FHandler = aBuilder.StatementList(part.get());
        statement->AddCatchBlock(std::move(part));
    }
    aBuilder.Skip();  // END
    return statement;
}

// SIGNAL ValueExpression.
std::unique_ptr<TkrSqlRootNode> BuildSignal(TkrSqlBuilder& aBuilder, TkrSqlNode* aParent) {
    auto statement = std::make_unique<TkrSqlTHROW>(aParent);
    aBuilder.Skip();  // SIGNAL
    statement->FExceptionTextExp = krBuildSimpleExpression(aBuilder, statement.get());
    return statement;
}

// ASSERT TABLE Name = TABLE Name [IGNORE ORDER].
std::unique_ptr<TkrSqlRootNode> BuildAssert(TkrSqlBuilder& aBuilder, TkrSqlNode* aParent) {
    auto statement = std::make_unique<TkrSqlAssertion>(aParent);
    aBuilder.Skip(2);  // ASSERT TABLE
    statement->SetTableName1(aBuilder.Name());
    aBuilder.Skip(2);  // = TABLE
    statement->SetTableName2(aBuilder.Name());
    if (aBuilder.Opt()) {
        aBuilder.Skip(2);  // IGNORE ORDER
        statement->SetIgnoreOrder(true);
    }
    return statement;
}

}  // namespace

void krRegisterErrorHandlingRules(TkrSqlBuilderRules& aRules) {
    krRegisterErrorHandlingStatements();
    aRules.SetStatementRule(TkrSqlStatementKind::Try, &BuildTry);
    aRules.SetStatementRule(TkrSqlStatementKind::Signal, &BuildSignal);
    aRules.SetStatementRule(TkrSqlStatementKind::Assert, &BuildAssert);
}

}  // namespace kr
