// Builder rules of the data-changing statements: INSERT INTO [db .] table DEFAULT VALUES | [(columns)]
// VALUES rows | [(columns)] query; UPDATE table [[AS] alias] SET items [WHERE condition]; DELETE FROM table
// [[AS] alias] [WHERE condition]. A table function as the target is refused with "Construct not supported
// yet". An INSERT ... VALUES that can join the INSERT just before it in the same statement list (see
// sql_insert.h) adds its rows to that statement and yields no statement of its own.
#include "engine/sql/builder/build_support.h"
#include "engine/sql/stmt/sql_insert.h"
#include "engine/sql/stmt/sql_update_delete.h"
#include "engine/sql/tree/sql_block.h"

namespace kr {

namespace {

// InsertValue: DEFAULT, NULL or a value expression.
std::unique_ptr<TkrSqlValueItem> BuildInsertValue(TkrSqlBuilder& aBuilder, TkrSqlNode* aParent) {
    auto item = std::make_unique<TkrSqlValueItem>(aParent);
    switch (aBuilder.Alt()) {
        case 0:
            aBuilder.Skip();
            item->FDefault = true;
            break;
        case 1:
            aBuilder.Skip();
            break;
        default:
            item->SetSimplex(krBuildSimpleExpression(aBuilder, item.get()));
    }
    return item;
}

// ValuesClause: VALUES ( values ) [, ( values ) ...].
std::unique_ptr<TkrSqlValueListList> BuildValues(TkrSqlBuilder& aBuilder, TkrSqlINSERT& aInsert) {
    auto rows = std::make_unique<TkrSqlValueListList>(&aInsert);
    aBuilder.Skip();  // VALUES
    aBuilder.List([&] {
        aBuilder.Skip();  // (
        auto row = std::make_unique<TkrSqlValueList>(&aInsert);
        aBuilder.List([&] { row->Add(BuildInsertValue(aBuilder, &aInsert)); });
        aBuilder.Skip();  // )
        rows->Add(std::move(row));
    });
    return rows;
}

// The INSERT just before the new one in the statement list being built, when it can take its rows.
TkrSqlINSERT* EarlierInsertFor(TkrSqlNode* aParent, const TkrSqlINSERT& aInsert) {
    auto* list = aParent != nullptr && aParent->Is<TkrSqlStatementBlock>()
                     ? static_cast<TkrSqlStatementBlock*>(aParent)
                     : nullptr;
    if (list == nullptr || list->StatementCount() == 0) return nullptr;
    TkrSqlRootNode* last = list->Statement(list->StatementCount() - 1);
    if (!last->Is<TkrSqlINSERT>()) return nullptr;
    auto* earlier = static_cast<TkrSqlINSERT*>(last);
    return earlier->CanTakeRowsOf(aInsert) ? earlier : nullptr;
}

std::unique_ptr<TkrSqlRootNode> BuildInsert(TkrSqlBuilder& aBuilder, TkrSqlNode* aParent) {
    auto insert = std::make_unique<TkrSqlINSERT>(aParent);
    aBuilder.Skip(2);  // INSERT INTO
    const PTokenRecord first = aBuilder.Name();
    insert->FTableName.SetToken(first);
    if (aBuilder.Opt()) {
        aBuilder.Skip();  // "."
        insert->FDatabaseName.SetToken(first);
        insert->FTableName.SetToken(aBuilder.Name());
    }
    if (aBuilder.Alt() == 0) {
        aBuilder.Skip(2);  // DEFAULT VALUES
        insert->FDefaultValues = true;
        return insert;
    }
    if (aBuilder.Opt()) {
        aBuilder.Skip();  // (
        aBuilder.List([&] { insert->AddInsertColumn(aBuilder.Name()); });
        aBuilder.Skip();  // )
    }
    if (aBuilder.Alt() == 1) {
        insert->SetTableExp(
            TkrSqlBuilderRules::Get().StatementRule(TkrSqlStatementKind::Query)(aBuilder, insert.get()));
        return insert;
    }
    insert->SetValueListList(BuildValues(aBuilder, *insert));
    if (TkrSqlINSERT* earlier = EarlierInsertFor(aParent, *insert)) {
        earlier->ValueListList()->Merge(*insert->ValueListList());
        return nullptr;
    }
    return insert;
}

// SimpleTableReference: [database .] table [[AS] alias]; the table function form is refused.
std::unique_ptr<TkrSqlTableRef> BuildTarget(TkrSqlBuilder& aBuilder, TkrSqlNode* aParent) {
    const PTokenRecord at = aBuilder.NextToken();
    if (aBuilder.Alt() != 0) krRefuseConstruct(u"table function", at);
    auto target = std::make_unique<TkrSqlTableRef>(aParent);
    const PTokenRecord first = aBuilder.Name();
    target->FTableName.SetToken(first);
    if (aBuilder.Opt()) {
        aBuilder.Skip();  // "."
        target->FDatabaseName.SetToken(first);
        target->FTableName.SetToken(aBuilder.Name());
    }
    if (aBuilder.Opt()) {                     // CorrelationName
        if (aBuilder.Opt()) aBuilder.Skip();  // AS
        target->FAlias.SetToken(aBuilder.Name());
    }
    return target;
}

// UpdateItem: [qualifier .] column = NULL | value | DEFAULT (the last part of the name is the column).
std::unique_ptr<TkrSqlUpdateItem> BuildUpdateItem(TkrSqlBuilder& aBuilder, TkrSqlUPDATE& aUpdate) {
    auto item = std::make_unique<TkrSqlUpdateItem>(&aUpdate);
    item->FColumnName.SetToken(aBuilder.Name());
    if (aBuilder.Opt()) {
        aBuilder.Skip();  // "."
        item->FColumnName.SetToken(aBuilder.Name());
    }
    aBuilder.Skip();  // =
    switch (aBuilder.Alt()) {
        case 0:
            aBuilder.Skip();  // NULL
            break;
        case 1:
            item->SetSimplex(krBuildSimpleExpression(aBuilder, item.get()));
            break;
        default:
            aBuilder.Skip();  // DEFAULT
            item->FDefault = true;
    }
    return item;
}

std::unique_ptr<TkrSqlRootNode> BuildUpdate(TkrSqlBuilder& aBuilder, TkrSqlNode* aParent) {
    auto update = std::make_unique<TkrSqlUPDATE>(aParent);
    aBuilder.Skip();  // UPDATE
    update->SetTableRef(BuildTarget(aBuilder, update.get()));
    aBuilder.Skip();  // SET
    aBuilder.List([&] { update->UpdateList().Add(BuildUpdateItem(aBuilder, *update)); });
    if (aBuilder.Opt()) {
        aBuilder.Skip();  // WHERE
        update->SetWhere(krBuildSearchCondition(aBuilder, update.get()));
    }
    return update;
}

std::unique_ptr<TkrSqlRootNode> BuildDelete(TkrSqlBuilder& aBuilder, TkrSqlNode* aParent) {
    auto statement = std::make_unique<TkrSqlDELETE>(aParent);
    aBuilder.Skip(2);  // DELETE FROM
    statement->SetTableRef(BuildTarget(aBuilder, statement.get()));
    if (aBuilder.Opt()) {
        aBuilder.Skip();  // WHERE
        statement->SetWhere(krBuildSearchCondition(aBuilder, statement.get()));
    }
    return statement;
}

}  // namespace

void krRegisterDmlRules(TkrSqlBuilderRules& aRules) {
    krRegisterDataChangeStatements();
    aRules.SetStatementRule(TkrSqlStatementKind::Insert, &BuildInsert);
    aRules.SetStatementRule(TkrSqlStatementKind::Update, &BuildUpdate);
    aRules.SetStatementRule(TkrSqlStatementKind::Delete, &BuildDelete);
}

}  // namespace kr
