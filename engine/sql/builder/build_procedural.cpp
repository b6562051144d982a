// Builder rules of the procedural statements: DECLARE (variables and cursors), SET, IF ... ELSEIF ... ELSE,
// WHILE, REPEAT, LOGMESSAGE and EXECUTE IMMEDIATE.
#include "engine/sql/builder/build_data_type.h"
#include "engine/sql/builder/build_schema_changes.h"
#include "engine/sql/builder/build_support.h"
#include "engine/sql/builder/sql_builder.h"
#include "engine/sql/expr/literals.h"
#include "engine/sql/query/sql_select.h"
#include "engine/sql/routines/psm_control.h"
#include "engine/sql/routines/psm_dynamic.h"
#include "engine/sql/routines/psm_locals.h"

namespace kr {

namespace {

using B = TkrSqlBuilder;

// Turns each parsed procedural statement into one tree node by replaying what the builder holds:
// Skip passes fixed keywords, Name takes an identifier, and Opt, Alt, RepNext and List answer
// which path the grammar took. These answers are read in sequence, so a rule must make its calls
// in the order of the grammar; one call too many or too few shifts all that follow. Statement
// lists inside a body come back through StatementList, which is how the statements nest. This
// helper gives the unquoted text of a token, or an empty string for an absent one.
std::u16string Unquoted(PTokenRecord aToken) {
    if (aToken == nullptr) return {};
    TkrSqlName name;
    name.SetToken(aToken);
    return name.Get();
}

// DECLARE name {, name} (data type [DEFAULT default] | CURSOR FOR select).
std::unique_ptr<TkrSqlRootNode> BuildDeclare(B& aBuilder, TkrSqlNode* aParent) {
    auto statement = std::make_unique<TkrSqlDECLAREStatement>(aParent);
    aBuilder.CountLocalDeclaration();
    aBuilder.Skip();  // DECLARE
    // The names come before the type in the text, so they are gathered first and AddLocals is
    // called once for all. DECLARE a, b with one data type passes two names and one type.
    std::vector<const TTokenRecord*> names;
    aBuilder.List([&] { names.push_back(aBuilder.UnquotedName()); });
    if (aBuilder.Alt() == 1) {
        aBuilder.Skip(2);  // CURSOR FOR
        statement->SetCursorSelect(krBuildSelectBlock(aBuilder, statement.get()));
        // A cursor has no data type or default here, so the type arguments are empty; its SELECT
        // was already handed over above.
        statement->AddLocals(names, TkrFieldType{}, 0, 0, u"", 0, u"", 0, dtNull, nullptr);
        return statement;
    }
    const TkrSqlDataType type = krBuildDataType(aBuilder, statement.get());
    // Without a DEFAULT clause these values stand: dtNull and no literal.
    TkrSqlDefaultType defaultType = dtNull;
    std::unique_ptr<TkrSqlLiteral> literal;
    if (aBuilder.Opt()) {
        aBuilder.Skip();  // DEFAULT
        defaultType = krBuildDefaultValue(aBuilder, nullptr, literal);
    }
    // The character set and collation tokens may be null when the type names none; Unquoted turns
    // that into empty text.
    statement->AddLocals(names, type.FieldType, type.Decimals, type.Size, Unquoted(type.CharacterSet),
                         type.CodePage, Unquoted(type.CollationName), type.Locale, defaultType,
                         std::move(literal));
    return statement;
}

// SET [alias .] target = (NULL | DEFAULT | search condition).
std::unique_ptr<TkrSqlRootNode> BuildSet(B& aBuilder, TkrSqlNode* aParent) {
    auto statement = std::make_unique<TkrSqlSETStatement>(aParent);
    aBuilder.Skip();  // SET
    // Whether this name is the alias or the target is known only after looking for the dot. In SET
    // a.b = 1, a becomes the alias and b the target; in SET b = 1, b is the target.
    const PTokenRecord first = aBuilder.Name();
    if (aBuilder.Opt()) {
        aBuilder.Skip();  // .
        statement->SetTargetAlias(first);
        statement->SetTarget(aBuilder.Name());
        statement->IsNew = true;
    } else {
        statement->SetTarget(first);
    }
    aBuilder.Skip();  // =
    // NULL and DEFAULT are lone keywords, so only the kind of source is recorded; any other value
    // is built as a search condition under the statement.
    switch (aBuilder.Alt()) {
        case 0:
            aBuilder.Skip();
            statement->ValueSourceType = vstNull;
            break;
        case 1:
            aBuilder.Skip();
            statement->ValueSourceType = vstDefault;
            break;
        default:
            statement->SetSource(krBuildSearchCondition(aBuilder, statement.get()));
            break;
    }
    return statement;
}

// IF condition THEN list {ELSEIF condition THEN list} [ELSE list] END IF.
std::unique_ptr<TkrSqlRootNode> BuildIf(B& aBuilder, TkrSqlNode* aParent) {
    // The node is created before its parts because they take it as their parent. Returning the
    // unique_ptr moves ownership and not the node, so its address stays the same.
    auto statement = std::make_unique<TkrSqlIfStatement>(aParent);
    aBuilder.Skip();  // IF
    statement->SetCondition(krBuildSearchCondition(aBuilder, statement.get()));
    aBuilder.Skip();  // THEN
    statement->SetBlock1(aBuilder.StatementList(statement.get()));
    // Runs once for each ELSEIF and not at all when there is none, keeping the branches in source
    // order.
    while (aBuilder.RepNext()) {
        aBuilder.Skip();  // ELSEIF
        // The condition needs a local of its own: THEN must be skipped between it and the list,
        // and C++ does not fix the order in which call arguments are evaluated.
        std::unique_ptr<TkrSqlCondExp> condition = krBuildSearchCondition(aBuilder, statement.get());
        aBuilder.Skip();  // THEN
        statement->AddElseIfBlock(std::move(condition), aBuilder.StatementList(statement.get()));
    }
    if (aBuilder.Opt()) {
        aBuilder.Skip();  // ELSE
        statement->SetBlock2(aBuilder.StatementList(statement.get()));
    }
    aBuilder.Skip(2);  // END IF
    return statement;
}

// WHILE condition DO list END WHILE.
std::unique_ptr<TkrSqlRootNode> BuildWhile(B& aBuilder, TkrSqlNode* aParent) {
    auto statement = std::make_unique<TkrSqlWHILE>(aParent);
    aBuilder.Skip();  // WHILE
    statement->SetCond(krBuildSearchCondition(aBuilder, statement.get()));
    aBuilder.Skip();  // DO
    statement->SetBlock(aBuilder.StatementList(statement.get()));
    aBuilder.Skip(2);  // END WHILE
    return statement;
}

// REPEAT list UNTIL condition END REPEAT.
std::unique_ptr<TkrSqlRootNode> BuildRepeat(B& aBuilder, TkrSqlNode* aParent) {
    auto statement = std::make_unique<TkrSqlREPEAT>(aParent);
    aBuilder.Skip();  // REPEAT
    // The body is built before the condition, the reverse of WHILE, because UNTIL follows the list
    // in the text.
    statement->SetBlock(aBuilder.StatementList(statement.get()));
    aBuilder.Skip();  // UNTIL
    statement->SetCond(krBuildSearchCondition(aBuilder, statement.get()));
    aBuilder.Skip(2);  // END REPEAT
    return statement;
}

// LOGMESSAGE ( [value {, value}] ).
std::unique_ptr<TkrSqlRootNode> BuildLogMessage(B& aBuilder, TkrSqlNode* aParent) {
    auto statement = std::make_unique<TkrSqlLogStatement>(aParent);
    aBuilder.Skip(2);  // LOGMESSAGE (
    // An empty pair of parentheses adds no parameter; otherwise the values are added from left to
    // right.
    aBuilder.OptList([&] { statement->AddParm(krBuildSimpleExpression(aBuilder, statement.get())); });
    aBuilder.Skip();  // )
    return statement;
}

// EXECUTE IMMEDIATE value.
std::unique_ptr<TkrSqlRootNode> BuildExecuteImmediate(B& aBuilder, TkrSqlNode* aParent) {
    auto statement = std::make_unique<TkrSqlExecuteStatement>(aParent);
    aBuilder.Skip(2);  // EXECUTE IMMEDIATE
    // The position is read before the expression is built, since building moves past its tokens.
    // As an argument beside the build call it could be evaluated too late.
    const PTokenRecord at = aBuilder.NextToken();
    statement->SetSimplex(krBuildSimpleExpression(aBuilder, statement.get()), at);
    return statement;
}

}  // namespace

// The rules above are local to this file and are reached only through the pointers set here, one
// for each statement kind.
void krRegisterProceduralRules(TkrSqlBuilderRules& aRules) {
    krRegisterSqlProceduralNodeClasses();
    aRules.SetStatementRule(TkrSqlStatementKind::Declare, &BuildDeclare);
    aRules.SetStatementRule(TkrSqlStatementKind::Set, &BuildSet);
    aRules.SetStatementRule(TkrSqlStatementKind::If, &BuildIf);
    aRules.SetStatementRule(TkrSqlStatementKind::While, &BuildWhile);
    aRules.SetStatementRule(TkrSqlStatementKind::Repeat, &BuildRepeat);
    aRules.SetStatementRule(TkrSqlStatementKind::LogMessage, &BuildLogMessage);
    aRules.SetStatementRule(TkrSqlStatementKind::ExecuteImmediate, &BuildExecuteImmediate);
}

}  // namespace kr
