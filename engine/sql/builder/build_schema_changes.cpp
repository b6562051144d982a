// Builder rules of the statements that change an existing schema: CREATE INDEX with its index elements,
// DROP INDEX and DROP TABLE, ALTER TABLE.
#include "engine/sql/builder/build_schema_changes.h"

#include "engine/sql/builder/build_data_type.h"
#include "engine/sql/builder/sql_builder.h"
#include "engine/sql/ddl/ddl_drop_table.h"
#include "engine/sql/ddl/ddl_index.h"

namespace kr {

namespace {

using B = TkrSqlBuilder;

[[noreturn]] void NotSupported(std::u16string_view aWhat, PTokenRecord aAt) {
    throw EkrInternalSQLException(u"Statement not supported yet: " + std::u16string(aWhat) +
                                  B::Location(aAt));
}

// IfExists: [IF EXISTS].
bool IfExists(B& aBuilder) {
    if (!aBuilder.Opt()) return false;
    aBuilder.Skip(2);
    return true;
}

// Name [. Name]: the table, with the database first when two names are written.
void QualifiedTableName(B& aBuilder, TkrSqlName& aDatabase, TkrSqlName& aTable) {
    PTokenRecord name = aBuilder.Name();
    if (aBuilder.Opt()) {
        aBuilder.Skip();
        aDatabase.SetToken(name);
        name = aBuilder.Name();
    }
    aTable.SetToken(name);
}

// IndexColumn: the column, then SortDirection - [COLLATE 'name' | LOCALE n [options]], IGNORE CASE any
// number of times, [ASC | DESC], [NULLS FIRST | NULLS LAST | NULLS ONLY | NO NULLS].
std::unique_ptr<TkrSqlIndexElement> IndexElement(B& aBuilder, TkrSqlNode* aParent) {
    auto element = std::make_unique<TkrSqlIndexElement>(aParent);
    element->FCol = std::make_unique<TkrSqlColumn>(element.get());
    element->FCol->SetColumnName(aBuilder.Name());
    if (aBuilder.Opt()) {
        TkrSqlDataType collation;
        krBuildCollateClause(aBuilder, element.get(), collation);
        element->FCollationName.SetToken(collation.CollationName);
        element->FLocaleInt = collation.Locale;
        element->FCompareFlags = std::move(collation.CompareFlags);
        if (!element->FCompareFlags)
            element->FCompareFlags = std::make_unique<TkrSqlCompareFlags>(element.get());
    }
    while (aBuilder.RepNext()) {
        aBuilder.Skip(2);  // IGNORE CASE
        element->FIgnoreCase = true;
    }
    if (aBuilder.Opt()) {
        element->FDescending = aBuilder.Alt() == 1;
        aBuilder.Skip();
    }
    if (aBuilder.Opt()) {
        if (aBuilder.Alt() == 0) {
            aBuilder.Skip();  // NULLS
            static constexpr TkrNullBehaviour kNulls[] = {nbTop, nbBottom, nbFilterNonNull};
            element->FNullBehaviour = kNulls[aBuilder.Alt()];
            aBuilder.Skip();
        } else {
            aBuilder.Skip(2);  // NO NULLS
            element->FNullBehaviour = nbFilterNull;
        }
    }
    return element;
}

// DROP INDEX [IF EXISTS] [db.]t.ix, with IF next.
std::unique_ptr<TkrSqlRootNode> BuildDropIndex(B& aBuilder, TkrSqlNode* aParent) {
    auto statement = std::make_unique<TkrSqlDROPINDEX>(aParent);
    statement->FCheckExists = IfExists(aBuilder);
    PTokenRecord first = aBuilder.Name();
    aBuilder.Skip();  // .
    PTokenRecord second = aBuilder.Name();
    if (aBuilder.Opt()) {
        aBuilder.Skip();
        statement->FDatabaseName.SetToken(first);
        statement->FTableName.SetToken(second);
        statement->FIndexName.SetToken(aBuilder.Name());
    } else {
        statement->FTableName.SetToken(first);
        statement->FIndexName.SetToken(second);
    }
    return statement;
}

// DROP TABLE [IF EXISTS] [db.]t [RESTRICT], with IF next.
std::unique_ptr<TkrSqlRootNode> BuildDropTable(B& aBuilder, TkrSqlNode* aParent) {
    auto statement = std::make_unique<TkrSqlDROPTABLE>(aParent);
    statement->FCheckExists = IfExists(aBuilder);
    QualifiedTableName(aBuilder, statement->FDatabaseName, statement->FTableName);
    if (aBuilder.Opt()) aBuilder.Skip();  // RESTRICT, which changes nothing
    return statement;
}

std::unique_ptr<TkrSqlRootNode> BuildDrop(B& aBuilder, TkrSqlNode* aParent) {
    const PTokenRecord first = aBuilder.Take();  // DROP
    const int32_t which = aBuilder.Alt();
    aBuilder.Skip();  // the kind: TABLE, INDEX, ...
    if (which == 0) return BuildDropTable(aBuilder, aParent);
    if (which == 1) return BuildDropIndex(aBuilder, aParent);
    static constexpr const char16_t* kKinds[] = {u"DROP TABLE",   u"DROP INDEX", u"DROP of a routine",
                                                 u"DROP TRIGGER", u"DROP VIEW",  u"DROP ASSEMBLY",
                                                 u"DROP ALIAS"};
    NotSupported(kKinds[which], first);
}

}  // namespace

std::unique_ptr<TkrSqlRootNode> krBuildCreateIndex(B& aBuilder, TkrSqlNode* aParent) {
    auto statement = std::make_unique<TkrSqlCREATEINDEX>(aParent);
    if (aBuilder.Opt()) {
        (aBuilder.Alt() == 0 ? statement->FUnique : statement->FPrimary) = true;
        aBuilder.Skip();
    }
    aBuilder.Skip();  // INDEX
    statement->FIndexName.SetToken(aBuilder.Name());
    aBuilder.Skip();  // ON
    QualifiedTableName(aBuilder, statement->FDatabaseName, statement->FTableName);
    aBuilder.Skip();  // (
    aBuilder.List([&] { statement->AddElement(IndexElement(aBuilder, statement.get())); });
    aBuilder.Skip();  // )
    return statement;
}

void krRegisterSchemaChangesRules(TkrSqlBuilderRules& aRules) {
    krRegisterSqlDdlNodeClasses();
    aRules.SetStatementRule(TkrSqlStatementKind::Drop, &BuildDrop);
}

}  // namespace kr
