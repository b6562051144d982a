// Builder rules of compound statements and of the statements that steer them: BEGIN [[NOT] ATOMIC] ...
// END, LEAVE, ITERATE and RETURN.
#include "engine/sql/builder/sql_builder.h"
#include "engine/sql/tree/sql_flow_statements.h"

namespace kr {

namespace {

// BEGIN [[NOT] ATOMIC] statement; {statement;} END: atomic only for BEGIN ATOMIC.
std::unique_ptr<TkrSqlRootNode> BuildCompound(TkrSqlBuilder& aBuilder, TkrSqlNode* aParent) {
    auto block = std::make_unique<TkrSqlStatementBlock>(aParent);
    aBuilder.Skip();  // BEGIN
    if (aBuilder.Opt()) {
        const bool negated = aBuilder.Opt();
        if (negated) aBuilder.Skip();  // NOT
        aBuilder.Skip();               // ATOMIC
        block->SetAtomic(!negated);
    }
    aBuilder.FillStatementList(*block);
    aBuilder.Skip();  // END
    return block;
}

std::unique_ptr<TkrSqlRootNode> BuildLeave(TkrSqlBuilder& aBuilder, TkrSqlNode* aParent) {
    aBuilder.Skip();
    return std::make_unique<TkrSqlBreakStatement>(aParent);
}

std::unique_ptr<TkrSqlRootNode> BuildIterate(TkrSqlBuilder& aBuilder, TkrSqlNode* aParent) {
    aBuilder.Skip();
    return std::make_unique<TkrSqlContinueStatement>(aParent);
}

// RETURN [search condition | ( query )].
std::unique_ptr<TkrSqlRootNode> BuildReturn(TkrSqlBuilder& aBuilder, TkrSqlNode* aParent) {
    auto statement = std::make_unique<TkrSqlRETURN>(aParent);
    aBuilder.Skip();
    if (aBuilder.Opt()) {
        if (aBuilder.Alt() == 0)
            statement->FCondExp = aBuilder.Build(TkrSqlProduction::SearchCondition, statement.get());
        else
            statement->FSelect = aBuilder.Build(TkrSqlProduction::ParenthesizedQuery, statement.get());
    }
    return statement;
}

}  // namespace

void krRegisterBlockRules(TkrSqlBuilderRules& aRules) {
    aRules.SetStatementRule(TkrSqlStatementKind::Compound, &BuildCompound);
    aRules.SetStatementRule(TkrSqlStatementKind::Leave, &BuildLeave);
    aRules.SetStatementRule(TkrSqlStatementKind::Iterate, &BuildIterate);
    aRules.SetStatementRule(TkrSqlStatementKind::Return, &BuildReturn);
}

}  // namespace kr
