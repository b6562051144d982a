// Builder rules of the statements that change an existing schema: CREATE INDEX with its index elements,
// DROP INDEX and DROP TABLE, ALTER TABLE.
#include "engine/sql/builder/build_schema_changes.h"

#include "engine/sql/builder/build_data_type.h"
#include "engine/sql/builder/sql_builder.h"
#include "engine/sql/ddl/ddl_alter_table.h"
#include "engine/sql/ddl/ddl_drop_table.h"
#include "engine/sql/ddl/ddl_index.h"
#include "engine/sql/ddl/ddl_system_password.h"
#include "engine/sql/expr/literals.h"
#include "engine/sql/expr/value_rules.h"
#include "engine/sql/routines/triggers.h"

namespace kr {

namespace {

using B = TkrSqlBuilder;

// Ends the build by throwing, with the position of aAt appended to the message. Since it never
// returns, BuildDrop can end on a call to it without a return value.
[[noreturn]] void NotSupported(std::u16string_view aWhat, PTokenRecord aAt) {
    throw EkrInternalSQLException(u"Statement not supported yet: " + std::u16string(aWhat) +
                                  B::Location(aAt));
}

// IfExists: [IF EXISTS].
bool IfExists(B& aBuilder) {
    // Each call of Opt answers the next optional part of the parsed text, so this helper may only
    // be called where the grammar offers IF EXISTS. When the words are absent no token is
    // consumed.
    if (!aBuilder.Opt()) return false;
    aBuilder.Skip(2);
    return true;
}

// Name [. Name]: the table, with the database first when two names are written.
void QualifiedTableName(B& aBuilder, TkrSqlName& aDatabase, TkrSqlName& aTable) {
    // The first name cannot be placed until it is known whether a dot follows. For "d.t" the token
    // d moves to aDatabase and t becomes the table; for "t" alone aDatabase is left untouched.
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
        // A temporary data type receives the result of the shared collate rule; only its collation
        // name, locale and compare flags are carried over to the element.
        TkrSqlDataType collation;
        krBuildCollateClause(aBuilder, element.get(), collation);
        element->FCollationName.SetToken(collation.CollationName);
        element->FLocaleInt = collation.Locale;
        element->FCompareFlags = std::move(collation.CompareFlags);
        // A written collation clause leaves the element with a flags object even if it named no
        // options, so FCompareFlags is null after this block in no case.
        if (!element->FCompareFlags)
            element->FCompareFlags = std::make_unique<TkrSqlCompareFlags>(element.get());
    }
    // Repeating IGNORE CASE has no further effect, as each round sets the same flag; the loop is
    // still needed to consume the tokens of every repetition.
    while (aBuilder.RepNext()) {
        aBuilder.Skip(2);  // IGNORE CASE
        element->FIgnoreCase = true;
    }
    if (aBuilder.Opt()) {
        // Choice 0 is ASC and 1 is DESC. With neither word written, FDescending keeps the value
        // the element was constructed with.
        element->FDescending = aBuilder.Alt() == 1;
        aBuilder.Skip();
    }
    if (aBuilder.Opt()) {
        if (aBuilder.Alt() == 0) {
            aBuilder.Skip();  // NULLS
            // The entries stand in the order of the grammar's choices FIRST, LAST, ONLY, so the
            // second Alt can index them directly: NULLS LAST answers 1 and gives nbBottom. A
            // change of that order in the grammar must be repeated here.
            static constexpr TkrNullBehaviour kNulls[] = {nbTop, nbBottom, nbFilterNonNull};
            element->FNullBehaviour = kNulls[aBuilder.Alt()];
            aBuilder.Skip();
        } else {
            aBuilder.Skip(2);  // NO NULLS
            // The filter values name what is left out: NO NULLS gives nbFilterNull, while NULLS
            // ONLY above gives nbFilterNonNull.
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
    // Two names are mandatory, and only a third one tells what they mean. "a.b" is table a and
    // index b; "a.b.c" is database a, table b and index c. That is why both tokens are held back
    // until here.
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

// DROP TRIGGER [IF EXISTS] [db.]name, with IF next.
std::unique_ptr<TkrSqlRootNode> BuildDropTrigger(B& aBuilder, TkrSqlNode* aParent) {
    auto statement = std::make_unique<TkrSqlDROPTRIGGER>(aParent);
    statement->FCheckExists = IfExists(aBuilder);
    // The helper only splits an optional database from a name, so the trigger name can take the
    // place of the table.
    QualifiedTableName(aBuilder, statement->FDatabaseName, statement->FTriggerName);
    return statement;
}

// Consumes DROP and the word for the kind, then hands over to the rule of that kind, which
// therefore starts at IF EXISTS or the name. The DROP token is kept because the error for a
// refused kind reports its position.
std::unique_ptr<TkrSqlRootNode> BuildDrop(B& aBuilder, TkrSqlNode* aParent) {
    const PTokenRecord first = aBuilder.Take();  // DROP
    const int32_t which = aBuilder.Alt();
    aBuilder.Skip();  // the kind: TABLE, INDEX, ...
    if (which == 0) return BuildDropTable(aBuilder, aParent);
    if (which == 1) return BuildDropIndex(aBuilder, aParent);
    if (which == 3) return BuildDropTrigger(aBuilder, aParent);
    // Indexed by the grammar's choice, so the kinds that are built above also keep their entries,
    // to hold the later ones in place. Choice 4, for instance, reports "Statement not supported
    // yet: DROP VIEW" and the location.
    static constexpr const char16_t* kKinds[] = {u"DROP TABLE",   u"DROP INDEX", u"DROP of a routine",
                                                 u"DROP TRIGGER", u"DROP VIEW",  u"DROP ASSEMBLY",
                                                 u"DROP ALIAS"};
    NotSupported(kKinds[which], first);
}

// Takes one name and wraps it in a column node under aParent, as both ALTER COLUMN and DROP COLUMN
// need it.
std::unique_ptr<TkrSqlColumn> ColumnOf(B& aBuilder, TkrSqlNode* aParent) {
    auto column = std::make_unique<TkrSqlColumn>(aParent);
    column->SetColumnName(aBuilder.Name());
    return column;
}

// IGNORE or RESTRICT after a rename or recast.
TkrSqlAccessQualifier Qualifier(B& aBuilder) {
    // One token is skipped unconditionally, so this may only be called where the grammar requires
    // one of the two words.
    const TkrSqlAccessQualifier qualifier = aBuilder.Alt() == 0 ? aqIgnore : aqRestrict;
    aBuilder.Skip();
    return qualifier;
}

// ColumnAlteration, with its first word next.
void ColumnAlteration(B& aBuilder, TkrSqlALTERTABLE& aStatement) {
    // The caller has already set FAlteration to saAlter. Most cases keep it and say what changes
    // through their own flag or value; only the description case replaces it.
    switch (aBuilder.Alt()) {
        case 0:  // SET DEFAULT value
            aBuilder.Skip(2);
            // The return value tells the kind of default, and a literal, if there is one, is
            // stored in FDefaultValue with the statement as its parent.
            aStatement.FDefaultType = krBuildDefaultValue(aBuilder, &aStatement, aStatement.FDefaultValue);
            break;
        case 1:  // DROP DEFAULT | DROP CONSTRAINT NOT NULL
            aBuilder.Skip();
            // This Alt is a second, separate choice, read after DROP: 0 is DEFAULT, a single word,
            // and the other is CONSTRAINT NOT NULL, hence the skip of three.
            if (aBuilder.Alt() == 0) {
                aBuilder.Skip();
                aStatement.FDropDefault = true;
            } else {
                aBuilder.Skip(3);
                aStatement.FDropRequired = true;
            }
            break;
        case 2:  // ADD CONSTRAINT NOT NULL
            aBuilder.Skip(4);
            aStatement.FAddRequired = true;
            break;
        case 3:  // SET DESCRIPTION 'text'
            aBuilder.Skip(2);
            aStatement.FAlteration = saSetColumnDescription;
            aStatement.FColumnDescription.SetToken(aBuilder.Take());
            break;
        case 4: {  // CAST [AS] type IGNORE | RESTRICT [WITH BESTFIT]
            aBuilder.Skip();
            if (aBuilder.Opt()) aBuilder.Skip();
            // The type is built as a temporary and spread over the statement's own members. The
            // compare flags are owned by a unique pointer, so they have to be moved out of it.
            TkrSqlDataType type = krBuildDataType(aBuilder, &aStatement);
            aStatement.FChangeType = true;
            aStatement.FDataType = type.FieldType;
            aStatement.FSize = type.Size;
            aStatement.FDecimalPlaces = type.Decimals;
            aStatement.FCharacterSet.SetToken(type.CharacterSet);
            aStatement.FCodepage = type.CodePage;
            aStatement.FCollationName.SetToken(type.CollationName);
            aStatement.FLocale = type.Locale;
            aStatement.FCompareFlags = std::move(type.CompareFlags);
            // The calls follow the written order: the type first, then the mandatory qualifier,
            // then the optional WITH BESTFIT. Swapping them would read the wrong tokens and
            // choices.
            aStatement.AccessQualifier = Qualifier(aBuilder);
            if (aBuilder.Opt()) {
                aBuilder.Skip(2);
                aStatement.BestFit = true;
            }
            break;
        }
        default:  // RENAME [TO] name IGNORE | RESTRICT
            aBuilder.Skip();
            if (aBuilder.Opt()) aBuilder.Skip();
            // FNewName also serves the renaming of a table. FChangeName together with saAlter
            // marks the column form, whereas the table form sets saRenameTable.
            aStatement.FChangeName = true;
            aStatement.FNewName.SetToken(aBuilder.Name());
            aStatement.AccessQualifier = Qualifier(aBuilder);
            break;
    }
}

// ALTER TABLE [db.]t alteration, with TABLE next.
std::unique_ptr<TkrSqlRootNode> BuildAlterTable(B& aBuilder, TkrSqlNode* aParent) {
    auto statement = std::make_unique<TkrSqlALTERTABLE>(aParent);
    TkrSqlALTERTABLE& s = *statement;
    aBuilder.Skip();  // TABLE
    QualifiedTableName(aBuilder, s.FDatabaseName, s.FTableName);
    switch (aBuilder.Alt()) {
        case 0:  // ADD [COLUMN] definition | ADD constraint
            aBuilder.Skip();
            // With ADD consumed, this choice separates a column from a constraint. FAlteration and
            // the one member filled beside it, FElementToAdd or FConstraintToAdd, have to agree.
            if (aBuilder.Alt() == 0) {
                if (aBuilder.Opt()) aBuilder.Skip();
                s.FAlteration = saAdd;
                s.FElementToAdd = krBuildColumnDefinition(aBuilder, &s);
            } else {
                s.FAlteration = saAddConstraint;
                s.FConstraintToAdd = krBuildTableConstraint(aBuilder, &s);
            }
            break;
        case 1:  // ALTER [COLUMN] column alteration
            aBuilder.Skip();
            if (aBuilder.Opt()) aBuilder.Skip();
            // Must be set before ColumnAlteration runs, since SET DESCRIPTION overwrites it there.
            s.FAlteration = saAlter;
            s.FCol = ColumnOf(aBuilder, &s);
            ColumnAlteration(aBuilder, s);
            break;
        case 2:  // DROP [COLUMN [IF EXISTS]] column [RESTRICT] | DROP CONSTRAINT [IF EXISTS] name [RESTRICT]
            aBuilder.Skip();
            if (aBuilder.Alt() == 0) {
                // IF EXISTS is possible only after the word COLUMN, so its Opt is nested here. For
                // "DROP c" just one Opt is asked at this point; a second one would take the answer
                // meant for RESTRICT below.
                if (aBuilder.Opt()) {
                    aBuilder.Skip();
                    s.FCheckExists = IfExists(aBuilder);
                }
                s.FAlteration = saDrop;
                s.FCol = ColumnOf(aBuilder, &s);
            } else {
                aBuilder.Skip();
                s.FCheckExists = IfExists(aBuilder);
                s.FAlteration = saDropConstraint;
                s.FConstraintToDrop.SetToken(aBuilder.Name());
            }
            // RESTRICT may end both the column and the constraint form. It is consumed but leaves
            // no trace in the statement.
            if (aBuilder.Opt()) aBuilder.Skip();
            break;
        case 3:  // SET DESCRIPTION 'text'
            aBuilder.Skip(2);
            s.FAlteration = saSetTableDescription;
            s.FTableDescription.SetToken(aBuilder.Take());
            break;
        default:  // RENAME [TO] name IGNORE | RESTRICT
            aBuilder.Skip();
            if (aBuilder.Opt()) aBuilder.Skip();
            s.FAlteration = saRenameTable;
            s.FNewName.SetToken(aBuilder.Name());
            s.AccessQualifier = Qualifier(aBuilder);
            break;
    }
    return statement;
}

// Consumes ALTER and dispatches on what follows. TABLE is left for BuildAlterTable to skip, ALIAS
// is refused at the position of ALTER, and the remaining choice is the system password, built in
// place.
std::unique_ptr<TkrSqlRootNode> BuildAlter(B& aBuilder, TkrSqlNode* aParent) {
    const PTokenRecord first = aBuilder.Take();  // ALTER
    const int32_t which = aBuilder.Alt();
    if (which == 0) return BuildAlterTable(aBuilder, aParent);
    if (which == 1) NotSupported(u"ALTER ALIAS", first);
    // SYSTEMPASSWORD TO 'password' [ENCRYPTION [ENGINE] 'engine']
    auto statement = std::make_unique<TkrSqlAlterSystemPassword>(aParent);
    aBuilder.Skip(2);
    statement->FSystemPassword.SetToken(aBuilder.Take());
    // ENGINE is optional within the optional ENCRYPTION part, so ENCRYPTION 'e' and ENCRYPTION
    // ENGINE 'e' give the same result. Without the part FEncryptionEngine is not set.
    if (aBuilder.Opt()) {
        aBuilder.Skip();
        if (aBuilder.Opt()) aBuilder.Skip();
        statement->FEncryptionEngine.SetToken(aBuilder.Take());
    }
    return statement;
}

}  // namespace

// Expects CREATE to be consumed already. The fixed words and parentheses are skipped one by one
// between the parts, so the calls must keep the order of the grammar.
std::unique_ptr<TkrSqlRootNode> krBuildCreateIndex(B& aBuilder, TkrSqlNode* aParent) {
    auto statement = std::make_unique<TkrSqlCREATEINDEX>(aParent);
    // The first choice is UNIQUE and the other PRIMARY; at most one of the two flags is set, and a
    // plain index sets neither.
    if (aBuilder.Opt()) {
        (aBuilder.Alt() == 0 ? statement->FUnique : statement->FPrimary) = true;
        aBuilder.Skip();
    }
    aBuilder.Skip();  // INDEX
    statement->FIndexName.SetToken(aBuilder.Name());
    aBuilder.Skip();  // ON
    QualifiedTableName(aBuilder, statement->FDatabaseName, statement->FTableName);
    aBuilder.Skip();  // (
    // The callback runs once per index column and leaves the separators to List. Elements are
    // added in the order written, each with the statement as its parent.
    aBuilder.List([&] { statement->AddElement(IndexElement(aBuilder, statement.get())); });
    aBuilder.Skip();  // )
    return statement;
}

// Registers the DDL node classes and makes BuildDrop and BuildAlter the rules of their statement
// kinds. krBuildCreateIndex gets no entry, because the CREATE rule calls it directly.
void krRegisterSchemaChangesRules(TkrSqlBuilderRules& aRules) {
    krRegisterSqlDdlNodeClasses();
    aRules.SetStatementRule(TkrSqlStatementKind::Drop, &BuildDrop);
    aRules.SetStatementRule(TkrSqlStatementKind::Alter, &BuildAlter);
}

}  // namespace kr
