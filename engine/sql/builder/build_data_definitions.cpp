// Builder rules of data definition: CREATE TABLE with its column definitions (data types, defaults,
// constraints, references), table constraints and LIKE items, and the AS (SELECT ...) form. The other
// CREATE statements and column defaults other than numbers and strings are refused as not supported yet.
#include "engine/sql/builder/build_data_type.h"
#include "engine/sql/builder/build_schema_changes.h"
#include "engine/sql/builder/build_stored_routines.h"
#include "engine/sql/builder/build_support.h"
#include "engine/sql/builder/sql_builder.h"
#include "engine/sql/ddl/ddl_create_table.h"
#include "engine/sql/expr/conditions.h"
#include "engine/sql/expr/literals.h"
#include "engine/sql/expr/value_rules.h"
#include "engine/sql/query/sql_select.h"
#include "engine/sql/routines/stored_functions.h"
#include "engine/sql/routines/triggers.h"
#include "engine/sql/tree/sql_set_passwords.h"

namespace kr {

namespace {

using B = TkrSqlBuilder;

// Ends every refused path with one message form: the fixed text, what was refused, then the
// location of aAt. CREATE VIEW, for example, gives "Statement not supported yet: CREATE VIEW" plus
// its position. The noreturn mark matters to DefaultLiteral, whose default branch ends here
// without returning a value.
[[noreturn]] void NotSupported(std::u16string_view aWhat, PTokenRecord aAt) {
    throw EkrInternalSQLException(u"Statement not supported yet: " + std::u16string(aWhat) +
                                  B::Location(aAt));
}

// Takes exactly one token. The limit passed to UnsignedValue is the largest int32_t, which is what
// keeps the narrowing cast from changing the number.
int32_t Number(B& aBuilder) {
    return static_cast<int32_t>(B::UnsignedValue(aBuilder.Take(), std::numeric_limits<int32_t>::max()));
}

// Reads the repeated IGNORE options and then USE STRING SORT. The result is never null, even when
// no option was written, so a caller that stores it can tell a collation clause without options
// from no clause at all.
std::unique_ptr<TkrSqlCompareFlags> CompareOptions(B& aBuilder, TkrSqlNode* aParent) {
    auto flags = std::make_unique<TkrSqlCompareFlags>(aParent);
    while (aBuilder.RepNext()) {
        aBuilder.Skip();  // IGNORE
        // Alt says which option follows IGNORE: 0 is KANA TYPE, which is two words and so skips
        // two tokens; NONSPACE, SYMBOLS and WIDTH are one word each. A skip count that doesn't
        // match the words would shift all later reads.
        switch (aBuilder.Alt()) {
            case 0:
                aBuilder.Skip(2);
                flags->FIgnoreKanaType = true;
                break;
            case 1:
                aBuilder.Skip();
                flags->FIgnoreNonSpace = true;
                break;
            case 2:
                aBuilder.Skip();
                flags->FIgnoreSymbols = true;
                break;
            default:
                aBuilder.Skip();
                flags->FIgnoreWidth = true;
                break;
        }
    }
    // USE STRING SORT comes once, after all IGNORE options, so its Opt may be read only when the
    // loop above has ended.
    if (aBuilder.Opt()) {
        aBuilder.Skip(3);
        flags->FUseStringSort = true;
    }
    return flags;
}

// CHARACTER SET 'name' or CODEPAGE n.
void CharacterSetClause(B& aBuilder, TkrSqlName& aName, int32_t& aCodepage) {
    // Only the form that was written stores anything: a name goes to aName, a number to aCodepage,
    // and the other target keeps the value it had.
    if (aBuilder.Alt() == 0) {
        aBuilder.Skip(2);
        aName.SetToken(aBuilder.Take());
    } else {
        aBuilder.Skip();
        aCodepage = Number(aBuilder);
    }
}

// The data type of a column definition, with its character set and collation.
void DataType(B& aBuilder, TkrSqlTableElement& aElement) {
    // Passing the element as parent lets compare flags made during the type build belong to the
    // column element from the start. The column name must already be set in FCol, because the
    // range error below takes its location from it.
    TkrSqlDataType type = krBuildDataType(aBuilder, &aElement);
    // krBuildDataType accepts AUTOINC values up to UINT32_MAX, while the casts below narrow them
    // to int32_t. A start of 3000000000 therefore passes the type builder and is refused here.
    if (type.IncStart > INT32_MAX || type.IncStep > INT32_MAX)
        throw EkrInternalSQLException(u"Value out of range" + B::Location(aElement.FCol->ColumnName()));
    aElement.FDataType = type.FieldType;
    aElement.FSize = type.Size;
    aElement.FDecimalPlaces = type.Decimals;
    aElement.FIncStart = static_cast<int32_t>(type.IncStart);
    aElement.FIncStep = static_cast<int32_t>(type.IncStep);
    aElement.FCharacterSet.SetToken(type.CharacterSet);
    aElement.FCodepage = type.CodePage;
    aElement.FCollationName.SetToken(type.CollationName);
    aElement.FLocale = static_cast<uint32_t>(type.Locale);
    // Ownership of the flags moves from the temporary type to the element. The fallback below
    // tests the element's pointer, so it has to come after this move.
    aElement.FCompareFlags = std::move(type.CompareFlags);
    // The compare flags exist whenever a collation or locale was written, options or not.
    if (!aElement.FCompareFlags && (type.CollationName != nullptr || type.Locale != 0))
        aElement.FCompareFlags = std::make_unique<TkrSqlCompareFlags>(&aElement);
}

// The index serves twice. CASCADE (0) and RESTRICT (1) are one word, SET NULL (2) and SET DEFAULT
// (3) are two, hence the skip count; the same index then picks from kActions, whose order must
// follow the alternatives. Index 2 skips two tokens and returns raSetNull.
TkrSqlReferenceAction ReferentialAction(B& aBuilder) {
    const int32_t which = aBuilder.Alt();
    aBuilder.Skip(which >= 2 ? 2 : 1);
    static constexpr TkrSqlReferenceAction kActions[] = {raCascade, raRestrict, raSetNull, raSetDefault};
    return kActions[which];
}

// Handles ON UPDATE and ON DELETE in whatever order they were written. An event that is not
// mentioned leaves its target untouched, and one written twice ends with the later action. Column
// references and table level foreign keys share this.
void ReferentialActions(B& aBuilder, TkrSqlReferenceAction& aUpdate, TkrSqlReferenceAction& aDelete) {
    while (aBuilder.RepNext()) {
        aBuilder.Skip();  // ON
        const bool update = aBuilder.Alt() == 0;
        aBuilder.Skip();
        (update ? aUpdate : aDelete) = ReferentialAction(aBuilder);
    }
}

// Consumes the whole CHECK ( condition ) and hands the condition to the caller, with aParent as
// its parent node.
std::unique_ptr<TkrSqlCondExp> Check(B& aBuilder, TkrSqlNode* aParent) {
    aBuilder.Skip(2);  // CHECK (
    std::unique_ptr<TkrSqlNode> node = aBuilder.Build(TkrSqlProduction::SearchCondition, aParent);
    aBuilder.Skip();
    // The class is tested before release(), so when the throw happens the unique_ptr still owns
    // the node and frees it. After the test the static_cast is valid.
    if (!node->Is<TkrSqlCondExp>()) throw EInvalidCast(u"Invalid class typecast");
    return std::unique_ptr<TkrSqlCondExp>(static_cast<TkrSqlCondExp*>(node.release()));
}

std::unique_ptr<TkrSqlColumn> ColumnOf(B& aBuilder, TkrSqlNode* aParent) {
    auto column = std::make_unique<TkrSqlColumn>(aParent);
    column->SetColumnName(aBuilder.Name());
    return column;
}

// DefaultLiteral: numbers and character strings; the other literal kinds are not supported yet.
std::unique_ptr<TkrSqlLiteral> DefaultLiteral(B& aBuilder, TkrSqlNode* aParent, PTokenRecord aAt) {
    // The three supported kinds are 0 for a float, 1 for an integer with an optional minus, and 2
    // for a character string. Other kinds throw, reporting the position the caller saved before
    // reading any choice.
    switch (aBuilder.Alt()) {
        case 0: {
            auto literal = std::make_unique<TkrSqlFloatLiteral>(aParent);
            literal->SetValue(aBuilder.Take());
            return literal;
        }
        case 1: {
            auto literal = std::make_unique<TkrSqlIntegerLiteral>(aParent);
            const bool negative = aBuilder.Opt();
            if (negative) aBuilder.Skip();
            // The sign is a separate token, so only the magnitude is parsed. With INT64_MAX as its
            // limit the negation below cannot overflow; the smallest default that can be expressed
            // is -INT64_MAX.
            const auto value = static_cast<int64_t>(B::UnsignedValue(aBuilder.Take(), INT64_MAX));
            literal->FValue = negative ? -value : value;
            return literal;
        }
        case 2: {
            auto literal = std::make_unique<TkrSQLStringLiteral>(aParent);
            // A string may be written as several pieces, each with its own optional prefix token.
            // Every piece is added in order to the same literal, and one prefixed piece is enough
            // to mark the whole literal as Unicode.
            while (aBuilder.RepNext()) {
                if (aBuilder.Opt()) {
                    aBuilder.Skip();
                    literal->SetIsUnicode(true);
                }
                literal->AddValue(aBuilder.Take());
            }
            return literal;
        }
        default:
            NotSupported(u"column default of this literal kind", aAt);
    }
}

}  // namespace

// Returns the kind of default and fills aLiteral only when that kind is dtLiteral; for the others
// aLiteral is left as it was and the single keyword is skipped.
TkrSqlDefaultType krBuildDefaultValue(B& aBuilder, TkrSqlNode* aParent,
                                      std::unique_ptr<TkrSqlLiteral>& aLiteral) {
    // Taken before anything is consumed, so an error about an unsupported literal points at its
    // first token.
    const PTokenRecord at = aBuilder.NextToken();
    static constexpr TkrSqlDefaultType kDefaults[] = {
        dtNull,     dtLiteral,  dtEmpty,   dtDate,        dtTime,        dtTime,       dtDateTime,
        dtDateTime, dtDateTime, dtNewGuid, dtCurrentUser, dtCurrentUser, dtCurrentUser};
    // The index selects from kDefaults, where several spellings share a type: 4 and 5 both give
    // dtTime, 6 to 8 dtDateTime, and 10 to 12 dtCurrentUser. A new alternative in the grammar
    // needs an entry at the same position.
    const int32_t which = aBuilder.Alt();
    if (which == 1)
        aLiteral = DefaultLiteral(aBuilder, aParent, at);
    else
        aBuilder.Skip();
    return kDefaults[which];
}

// Reads the parts in the fixed order name, type, DEFAULT, NOT NULL, constraints, references,
// description. Each Opt, Alt and RepNext answers for the next choice in the text, so the blocks
// cannot be reordered, and an omitted part leaves its fields as constructed.
std::unique_ptr<TkrSqlTableElement> krBuildColumnDefinition(B& aBuilder, TkrSqlNode* aParent) {
    auto element = std::make_unique<TkrSqlTableElement>(aParent);
    TkrSqlTableElement& e = *element;
    e.FCol = ColumnOf(aBuilder, &e);
    DataType(aBuilder, e);
    if (aBuilder.Opt()) {
        aBuilder.Skip();  // DEFAULT
        e.FDefaultType = krBuildDefaultValue(aBuilder, &e, e.FDefaultValue);
    }
    if (aBuilder.Opt()) {
        aBuilder.Skip(2);
        e.FRequired = true;
    }
    while (aBuilder.RepNext()) {
        // Declared inside the loop so that a CONSTRAINT name applies only to the constraint right
        // after it and does not carry over to the next one.
        PTokenRecord name = nullptr;
        if (aBuilder.Opt()) {
            aBuilder.Skip();
            name = aBuilder.Name();
        }
        switch (aBuilder.Alt()) {
            case 0:
                aBuilder.Skip(2);
                // PRIMARY KEY makes the column required by itself, with or without NOT NULL in the
                // text.
                e.FPrimaryKey = e.FRequired = true;
                e.FConstraintNamePrimary.SetToken(name);
                break;
            case 1:
                aBuilder.Skip();
                e.FUniqueKey = true;
                e.FConstraintNameUnique.SetToken(name);
                break;
            default:
                e.FCheck = Check(aBuilder, &e);
                e.FConstraintNameCheck.SetToken(name);
                break;
        }
    }
    // The outer choice is the whole references clause, the inner one its optional CONSTRAINT name.
    // Reading them in the other order would take the answer to one question for the other.
    if (aBuilder.Opt()) {
        if (aBuilder.Opt()) {
            aBuilder.Skip();
            e.FForeignConstraintName.SetToken(aBuilder.Name());
        }
        aBuilder.Skip();  // REFERENCES
        e.FForeignKey = true;
        e.FForeignKeyTable.SetToken(aBuilder.Name());
        // The referenced column is optional. Without it FForeignKeyColumn is not set here, and
        // only the referenced table is known.
        if (aBuilder.Opt()) {
            aBuilder.Skip();
            e.FForeignKeyColumn = ColumnOf(aBuilder, &e);
            aBuilder.Skip();
        }
        ReferentialActions(aBuilder, e.FUpdateAction, e.FDeleteAction);
    }
    if (aBuilder.Opt()) {
        aBuilder.Skip();
        e.FDescription.SetToken(aBuilder.Take());
    }
    return element;
}

namespace {

// Reads a parenthesized name list for either side of a constraint: aForeign sends the names to the
// referenced columns, otherwise they join the constraint's own. The constraint is the parent of
// each column node and also takes ownership of it.
void ColumnNameList(B& aBuilder, TkrSqlTableConstraint& aConstraint, bool aForeign) {
    aBuilder.Skip();
    aBuilder.List([&] {
        auto column = ColumnOf(aBuilder, &aConstraint);
        if (aForeign)
            aConstraint.AddForeignColumn(std::move(column));
        else
            aConstraint.AddColumn(std::move(column));
    });
    aBuilder.Skip();
}

}  // namespace

// Builds the table level form, in which the columns are named in lists. An optional CONSTRAINT
// name comes first, whatever the kind, so it is stored before the kind is known.
std::unique_ptr<TkrSqlTableConstraint> krBuildTableConstraint(B& aBuilder, TkrSqlNode* aParent) {
    auto constraint = std::make_unique<TkrSqlTableConstraint>(aParent);
    TkrSqlTableConstraint& c = *constraint;
    if (aBuilder.Opt()) {
        aBuilder.Skip();
        c.FName.SetToken(aBuilder.Name());
    }
    switch (aBuilder.Alt()) {
        case 0:
            aBuilder.Skip(2);
            c.FPrimaryKey = true;
            ColumnNameList(aBuilder, c, false);
            break;
        case 1:
            aBuilder.Skip();
            c.FUnique = true;
            ColumnNameList(aBuilder, c, false);
            break;
        // FOREIGN KEY reads up to two lists: the constraint's own columns before REFERENCES, and
        // the referenced columns after the table name. The second is optional and leaves the
        // foreign column list empty when omitted.
        case 2:
            aBuilder.Skip(2);
            ColumnNameList(aBuilder, c, false);
            aBuilder.Skip();  // REFERENCES
            c.FForeignKeyTable.SetToken(aBuilder.Name());
            if (aBuilder.Opt()) ColumnNameList(aBuilder, c, true);
            ReferentialActions(aBuilder, c.FUpdateAction, c.FDeleteAction);
            break;
        default:
            c.FCheck = Check(aBuilder, &c);
            break;
    }
    return constraint;
}

namespace {

// Reads the table options in their fixed order, all of them before the parenthesized items. An
// option that was not written leaves its field at the value the node was constructed with.
void TableBody(B& aBuilder, TkrSqlCREATETABLE& aTable) {
    if (aBuilder.Opt()) {
        aBuilder.Skip();
        aTable.FTableDescription.SetToken(aBuilder.Take());
    }
    // BLOCKSIZE, INITIALSIZE and GROWSIZE: one word, or two words with an optional SIZE.
    auto size = [&](int32_t& aTarget) {
        // Each call consumes its own Opt even when the option is missing, so the three calls below
        // must stay in the order of the text. With only INITIALSIZE written, the first call sees
        // false and returns, the second stores the number, and the third returns again.
        if (!aBuilder.Opt()) return;
        if (aBuilder.Alt() == 0) {
            aBuilder.Skip();
        } else {
            aBuilder.Skip();
            if (aBuilder.Opt()) aBuilder.Skip();
        }
        aTarget = Number(aBuilder);
    };
    size(aTable.FBlockSize);
    size(aTable.FInitialSize);
    size(aTable.FGrowSize);
    if (aBuilder.Opt()) {
        aBuilder.Skip();
        if (aBuilder.Opt()) aBuilder.Skip();
        aTable.FStorageEngine.SetToken(aBuilder.Take());
    }
    if (aBuilder.Opt()) {
        aBuilder.Skip();
        if (aBuilder.Opt()) aBuilder.Skip();
        aTable.FEncryptionEngine.SetToken(aBuilder.Take());
        // The key can only follow an encryption engine, so its Opt is read inside that branch and
        // does not exist when the engine was left out.
        if (aBuilder.Opt()) {
            aBuilder.Skip(2);
            aTable.FEncryptionKey.SetToken(aBuilder.Take());
        }
    }
    if (aBuilder.Opt()) {
        aBuilder.Skip();
        CharacterSetClause(aBuilder, aTable.FDefaultCharacterSet, aTable.FDefaultCodepage);
    }
    if (aBuilder.Opt()) {
        aBuilder.Skip();
        if (aBuilder.Alt() == 0) {
            aBuilder.Skip();
            aTable.FDefaultCollationName.SetToken(aBuilder.Take());
        } else {
            aBuilder.Skip();
            aTable.FDefaultLocale = static_cast<uint32_t>(Number(aBuilder));
        }
        // Runs only when a default collation or locale was written, and always gives an object
        // then. A null FDefaultCompareFlags thus means that the clause was absent.
        aTable.FDefaultCompareFlags = CompareOptions(aBuilder, &aTable);
    }
    aBuilder.Skip();  // (
    // Column definitions, table constraints and LIKE items may be mixed freely; Alt is read anew
    // for each item and the table takes the result in text order.
    aBuilder.List([&] {
        switch (aBuilder.Alt()) {
            case 0:
                aTable.AddElement(krBuildColumnDefinition(aBuilder, &aTable));
                break;
            case 1:
                aTable.AddConstraint(krBuildTableConstraint(aBuilder, &aTable));
                break;
            default: {
                aBuilder.Skip();  // LIKE
                // The first name is taken as the table until a qualifier shows otherwise. LIKE a.b
                // first sets table to a, then moves it to schema and reads b as the table; LIKE b
                // leaves schema null.
                PTokenRecord schema = nullptr, table = aBuilder.Name();
                if (aBuilder.Opt()) {
                    aBuilder.Skip();
                    schema = table;
                    table = aBuilder.Name();
                }
                aTable.AddCloneName(schema, table);
                break;
            }
        }
    });
    aBuilder.Skip();  // )
}

// [(names)] AS (SELECT ...) WITH [NO] DATA.
void TableAsQuery(B& aBuilder, TkrSqlCREATETABLE& aTable) {
    // The column names are optional and only named here, without types; the SELECT block comes
    // after them.
    if (aBuilder.Opt()) {
        aBuilder.Skip();  // (
        aBuilder.List([&] { aTable.AddSubQueryColumn(aBuilder.Name()); });
        aBuilder.Skip();  // )
    }
    aBuilder.Skip(2);  // AS (
    aTable.FSubQuery = krBuildSelectBlock(aBuilder, &aTable);
    aBuilder.Skip(2);  // ) WITH
    // WITH NO DATA sets FEmptySubQuery, and WITH DATA leaves it unset. DATA itself is consumed in
    // both cases.
    if (aBuilder.Opt()) {
        aBuilder.Skip();  // NO
        aTable.FEmptySubQuery = true;
    }
    aBuilder.Skip();  // DATA
}

std::unique_ptr<TkrSqlRootNode> BuildCreateTable(B& aBuilder, TkrSqlNode* aParent) {
    auto statement = std::make_unique<TkrSqlCREATETABLE>(aParent);
    // Starts at -1 for an ordinary table, so neither of the temporary name checks below applies to
    // it.
    int32_t temporary = -1;  // 0 GLOBAL, 1 LOCAL
    if (aBuilder.Opt()) {
        temporary = aBuilder.Alt();
        aBuilder.Skip(2);  // GLOBAL or LOCAL, TEMPORARY
    }
    aBuilder.Skip();  // TABLE
    // The name counts as the table name until a second one follows. For d.t, d becomes the
    // database name and t replaces it, so the temporary checks below see only t, not the
    // qualifier.
    PTokenRecord name = aBuilder.Name();
    if (aBuilder.Opt()) {
        aBuilder.Skip();
        statement->FDatabaseName.SetToken(name);
        name = aBuilder.Name();
    }
    statement->FTableName.SetToken(name);
    if (temporary == 0)
        CheckGlobalTempTableName(name);
    else if (temporary == 1)
        CheckLocalTempTableName(name);
    if (aBuilder.Alt() == 1)
        TableAsQuery(aBuilder, *statement);
    else
        TableBody(aBuilder, *statement);
    return statement;
}

// Dispatches on what follows CREATE. The keyword of the object itself is only looked at through
// Alt and not consumed, so each builder called from here starts at that keyword, as
// BuildCreateTable does when it skips TABLE.
std::unique_ptr<TkrSqlRootNode> BuildCreate(B& aBuilder, TkrSqlNode* aParent) {
    // Kept so that a refusal below can point at the start of the statement.
    const PTokenRecord first = aBuilder.Take();  // CREATE
    if (aBuilder.Alt() == 0) {
        // OR ALTER is possible only for functions, procedures and triggers, so its Opt is read
        // only in this branch.
        const bool isAlter = aBuilder.Opt();
        if (isAlter) aBuilder.Skip(2);        // OR ALTER
        const int32_t kind = aBuilder.Alt();  // FUNCTION, PROCEDURE or TRIGGER
        if (kind == 0) return krBuildCreateFunction(aBuilder, aParent, isAlter);
        if (kind == 1) return krBuildCreateProcedure(aBuilder, aParent, isAlter);
        return krBuildCreateTrigger(aBuilder, aParent, isAlter);
    }
    static constexpr const char16_t* kKinds[] = {u"CREATE INDEX", u"CREATE TABLE", u"CREATE VIEW",
                                                 u"CREATE ASSEMBLY", u"CREATE ALIAS"};
    const int32_t which = aBuilder.Alt();
    if (which == 0) return krBuildCreateIndex(aBuilder, aParent);
    // Only 2, 3 and 4 reach kKinds, so 2 reports CREATE VIEW. The first two entries are there to
    // keep the positions equal to the alternative numbers.
    if (which != 1) NotSupported(kKinds[which], first);
    return BuildCreateTable(aBuilder, aParent);
}

}  // namespace

// Registers the node classes and then ties BuildCreate to the Create statement kind. BuildCreate
// has internal linkage, so the pointer stored here is the way other code gets to it.
void krRegisterDataDefinitionRules(TkrSqlBuilderRules& aRules) {
    krRegisterSqlDdlNodeClasses();
    krRegisterStoredFunctionClasses();
    krRegisterTriggerNodeClasses();
    aRules.SetStatementRule(TkrSqlStatementKind::Create, &BuildCreate);
}

}  // namespace kr
