// Builder rules of CREATE [OR ALTER] PROCEDURE (the name, the parameters with their modes, the
// characteristics, the description, the body and the source text the catalog keeps), of CALL, and of
// the routine call without CALL (a table function's rows as a statement or as a query operand).
#include "engine/sql/builder/build_data_type.h"
#include "engine/sql/builder/build_stored_routines.h"
#include "engine/sql/expr/arithmetic.h"
#include "engine/sql/routines/call_statement.h"
#include "engine/sql/routines/stored_procedures.h"

namespace kr {

namespace {

using B = TkrSqlBuilder;

// Builds the nodes for creating and calling stored procedures. Both call forms share BuildCallee
// for the name and arguments and differ in the CALL keyword and the FFunctionCall flag. The CREATE
// rule reads its clauses strictly in grammar order and, once the body is built, cuts the source
// text from the tokens it has passed. This helper gives a token's unquoted text, or an empty
// string for null.
std::u16string TextOf(PTokenRecord aToken) {
    return aToken != nullptr ? std::u16string(TokenRecUnquoted(aToken)) : std::u16string();
}

// [database .] name ( [argument {, argument}] ) into aCall.
void BuildCallee(B& aBuilder, TkrSqlExecStatement& aCall) {
    TkrSqlExecStatement* call = &aCall;
    const PTokenRecord first = aBuilder.Name();
    // Set as the procedure name for now; if a dot follows, the same token becomes the database
    // name and the next name replaces it here.
    call->FProcName.SetToken(first);
    if (aBuilder.Opt()) {
        aBuilder.Skip();  // "."
        call->FDatabaseName.SetToken(first);
        call->FProcName.SetToken(aBuilder.Name());
    }
    aBuilder.Skip();  // (
    aBuilder.OptList([&] {
        std::unique_ptr<TkrSqlNode> argument = aBuilder.Build(TkrSqlProduction::ValueExpression, call);
        // The production returns a general node, so its class is checked before the cast below;
        // release then passes ownership to the call.
        if (!argument->Is<TkrSqlSimpleExpression>()) throw EkrInternalSQLException(u"Invalid CALL argument");
        call->AddParm(std::unique_ptr<TkrSqlSimpleExpression>(
            static_cast<TkrSqlSimpleExpression*>(argument.release())));
    });
    aBuilder.Skip();  // )
}

// CALL [database .] name ( [argument {, argument}] )
std::unique_ptr<TkrSqlRootNode> BuildCall(B& aBuilder, TkrSqlNode* aParent) {
    auto call = std::make_unique<TkrSqlExecStatement>(aParent);
    aBuilder.Skip();  // CALL
    BuildCallee(aBuilder, *call);
    return call;
}

// A statement rule must return a TkrSqlRootNode pointer, while krBuildRoutineCall returns the more
// exact type that query operands need. This wrapper converts the result.
std::unique_ptr<TkrSqlRootNode> BuildRoutineCallStatement(B& aBuilder, TkrSqlNode* aParent) {
    return krBuildRoutineCall(aBuilder, aParent);
}

}  // namespace

// Expects the builder to stand at the routine name, with no keyword to skip.
std::unique_ptr<TkrSqlExecStatement> krBuildRoutineCall(B& aBuilder, TkrSqlNode* aParent) {
    auto call = std::make_unique<TkrSqlExecStatement>(aParent);
    call->FFunctionCall = true;
    BuildCallee(aBuilder, *call);
    return call;
}

// Expects the builder to stand at PROCEDURE, with the words before it already passed; aAlter tells
// whether OR ALTER was among them.
std::unique_ptr<TkrSqlRootNode> krBuildCreateProcedure(B& aBuilder, TkrSqlNode* aParent, bool aAlter) {
    auto procedure = std::make_unique<TkrSqlCREATEPROC>(aParent);
    procedure->IsCreate = true;
    procedure->IsAlter = aAlter;
    // Must be read before Take moves on, as the source text starts at this token.
    const int32_t keyword = aBuilder.TokenPtr();
    const PTokenRecord at = aBuilder.Take();  // PROCEDURE
    const PTokenRecord first = aBuilder.Name();
    procedure->FProcName.SetToken(first);
    if (aBuilder.Opt()) {
        aBuilder.Skip();  // "."
        procedure->FDatabaseName.SetToken(first);
        procedure->FProcName.SetToken(aBuilder.Name());
    }
    aBuilder.Skip();  // (
    aBuilder.OptList([&] {
        TkrSqlParmMode mode = pmIn;
        if (aBuilder.Opt()) {
            // Relies on the modes following pmIn in the order of the alternatives: 0 gives pmIn, 1
            // the next value and 2 the one after. A parameter without a mode stays pmIn.
            mode = static_cast<TkrSqlParmMode>(pmIn + aBuilder.Alt());  // IN | OUT | INOUT
            aBuilder.Skip();
        }
        const PTokenRecord name = aBuilder.Name();
        const TkrSqlDataType type = krBuildDataType(aBuilder, procedure.get());
        procedure->AddParam(TextOf(name), type.FieldType, type.Decimals, type.Size, TextOf(type.CharacterSet),
                            type.CodePage, TextOf(type.CollationName), type.Locale, mode);
    });
    aBuilder.Skip();  // )
    krBuildRoutineCharacteristics(aBuilder, procedure->FCharacteristics);
    if (aBuilder.Opt()) {
        aBuilder.Skip();  // DESCRIPTION
        procedure->FDescription.SetToken(aBuilder.Take());
    }
    if (aBuilder.Opt()) aBuilder.Skip();  // AS
    // Only the first alternative, a body in SQL, is built; the other is refused with the position
    // of PROCEDURE.
    if (aBuilder.Alt() != 0)
        throw EkrInternalSQLException(u"Statement not supported yet: CREATE PROCEDURE ... EXTERNAL" +
                                      B::Location(at));
    procedure->FBlock = aBuilder.RoutineStatement(procedure.get());
    // Must follow the body, when TokenPtr stands just past its last token. If PROCEDURE is token 3
    // and TokenPtr is 20, tokens 3 to 19 are kept. The fixed prefix means that OR ALTER is not
    // part of the stored text.
    procedure->FSource =
        u"CREATE " + std::u16string(aBuilder.Tokens().TokenStr(keyword, aBuilder.TokenPtr() - 1));
    return procedure;
}

void krRegisterProceduresRules(TkrSqlBuilderRules& aRules) {
    krRegisterStoredProcedureClasses();
    aRules.SetStatementRule(TkrSqlStatementKind::Call, &BuildCall);
    aRules.SetStatementRule(TkrSqlStatementKind::RoutineCall, &BuildRoutineCallStatement);
}

}  // namespace kr
