// Builder rules of CREATE [OR ALTER] FUNCTION: the name, the parameters, the result, the characteristics,
// the description and the body (a compound statement, RETURN of a query or of an expression, or EXTERNAL,
// which leaves the function without a body), and the source text the catalog keeps.
#include "engine/sql/builder/build_stored_routines.h"

#include "engine/sql/builder/build_data_type.h"
#include "engine/sql/expr/literals.h"
#include "engine/sql/query/sql_select.h"
#include "engine/sql/routines/stored_functions.h"

namespace kr {

namespace {

using B = TkrSqlBuilder;

std::u16string TextOf(PTokenRecord aToken) {
    return aToken != nullptr ? std::u16string(TokenRecUnquoted(aToken)) : std::u16string();
}

// One past the last character of a token.
const char16_t* EndOf(PTokenRecord aToken) { return aToken->BufferStart + TokenRecLen(aToken); }

}  // namespace

// RoutineCharacteristics: each clause sets one member.
void krBuildRoutineCharacteristics(B& aBuilder, TkrSqlRoutineCharacteristics& aCharacteristics) {
    while (aBuilder.RepNext()) {
        switch (aBuilder.Alt()) {
            case 0:  // LANGUAGE SQL | CLR
                aBuilder.Skip();
                aCharacteristics.IsCLR = aBuilder.Alt() == 1;
                aBuilder.Skip();
                break;
            case 1: {  // [NOT] DETERMINISTIC
                const bool negated = aBuilder.Opt();
                aBuilder.Skip(negated ? 2 : 1);
                aCharacteristics.IsDeterministic = !negated;
                break;
            }
            case 2: {  // NO SQL | CONTAINS SQL | READS SQL DATA | MODIFIES SQL DATA
                const int32_t which = aBuilder.Alt();
                aBuilder.Skip(which < 2 ? 2 : 3);
                aCharacteristics.SqlAccess = static_cast<TkrSqlAccessIndicator>(saNoSQL + which);
                break;
            }
            default: {  // RETURNS NULL ON NULL INPUT | CALLED ON NULL INPUT
                const bool nullOnNull = aBuilder.Alt() == 0;
                aBuilder.Skip(nullOnNull ? 5 : 4);
                aCharacteristics.NullBehavior = nullOnNull ? nbNullOnNull : nbCalledWithNulls;
                break;
            }
        }
    }
}

std::unique_ptr<TkrSqlRootNode> krBuildCreateFunction(B& aBuilder, TkrSqlNode* aParent, bool aAlter) {
    auto function = std::make_unique<TkrSqlCREATEFUNC>(aParent);
    function->IsCreate = true;
    function->IsAlter = aAlter;
    const PTokenRecord keyword = aBuilder.Take();  // FUNCTION
    const PTokenRecord first = aBuilder.Name();
    function->SetFuncName(first);
    if (aBuilder.Opt()) {
        aBuilder.Skip();  // "."
        function->FDatabaseName.SetToken(first);
        function->SetFuncName(aBuilder.Name());
    }
    aBuilder.Skip();  // (
    aBuilder.OptList([&] {
        const PTokenRecord name = aBuilder.Name();
        if (aBuilder.Opt()) aBuilder.Skip();  // AS
        const TkrSqlDataType type = krBuildDataType(aBuilder, function.get());
        function->AddParam(TextOf(name), type.FieldType, type.Decimals, type.Size, TextOf(type.CharacterSet),
                           type.CodePage, TextOf(type.CollationName), type.Locale);
    });
    aBuilder.Skip(2);  // ) RETURNS
    if (aBuilder.Alt() == 0) {
        const TkrSqlDataType type = krBuildDataType(aBuilder, function.get());
        function->SetReturnType(type.FieldType, type.Decimals, type.Size, TextOf(type.CharacterSet),
                                type.CodePage, TextOf(type.CollationName), type.Locale);
    } else {
        aBuilder.Skip();  // TABLE
        function->FIsTableFunction = true;
    }
    krBuildRoutineCharacteristics(aBuilder, function->FCharacteristics);
    if (aBuilder.Opt()) {
        aBuilder.Skip();  // DESCRIPTION
        function->SetDescription(aBuilder.Take());
    }
    if (aBuilder.Opt()) aBuilder.Skip();  // AS
    bool compound = false;
    switch (aBuilder.Alt()) {
        case 0: {
            std::unique_ptr<TkrSqlRootNode> block = TkrSqlBuilderRules::Get().StatementRule(
                TkrSqlStatementKind::Compound)(aBuilder, function.get());
            if (!block->Is<TkrSqlStatementBlock>()) throw EkrInternalSQLException(u"Invalid function body");
            function->FBlock.reset(static_cast<TkrSqlStatementBlock*>(block.release()));
            compound = true;
            break;
        }
        case 1:
            aBuilder.Skip();  // RETURN
            if (aBuilder.Alt() == 0) {
                int32_t parentheses = 0;
                while (aBuilder.Alt() == 0) {
                    aBuilder.Skip();  // (
                    ++parentheses;
                }
                function->FSelect = aBuilder.Build(TkrSqlProduction::SelectBlock, function.get());
                aBuilder.Skip(parentheses);
            } else {
                function->FValueExp = aBuilder.Build(TkrSqlProduction::SearchCondition, function.get());
            }
            break;
        default:
            aBuilder.Skip();  // EXTERNAL
            if (aBuilder.Opt()) {
                aBuilder.Skip();  // NAME
                aBuilder.Name();
                for (int32_t part = 0; part < 2 && aBuilder.Opt(); ++part) {
                    aBuilder.Skip();  // "."
                    aBuilder.Name();
                }
            }
            break;
    }
    // "CREATE " and the text from FUNCTION through END of a compound body, else through the token after
    // the body (at the end of the text, the last one).
    const PTokenRecord last = aBuilder.Tokens().TokenPtr(aBuilder.TokenPtr() - 1);
    const char16_t* end = EndOf(last);
    if (!compound && aBuilder.TokenPtr() < aBuilder.Tokens().TokenCount()) {
        const PTokenRecord after = aBuilder.NextToken();
        if (EndOf(after) > end) end = EndOf(after);
    }
    function->FSource = u"CREATE " + std::u16string(keyword->BufferStart, end);
    return function;
}

void krBuildTableFunctionReference(B& aBuilder, TkrSqlTableRef& aItem) {
    aBuilder.Skip(2);  // TABLE (
    auto call = std::make_unique<TkrSqlTableFunctionCall>(&aItem);
    TkrSqlFieldRef& reference = call->Call();
    const PTokenRecord first = aBuilder.Name();
    reference.SetFieldName(first);
    if (aBuilder.Opt()) {
        aBuilder.Skip();  // "."
        reference.SetDatabaseName(first);
        reference.SetFieldName(aBuilder.Name());
    }
    aBuilder.Skip();  // (
    aBuilder.OptList(
        [&] { reference.AddArg(aBuilder.Build(TkrSqlProduction::ValueExpression, &reference)); });
    aBuilder.Skip(2);                     // ) )
    if (aBuilder.Opt()) aBuilder.Skip();  // AS
    aItem.FAlias.SetToken(aBuilder.Name());
    aItem.SetTableExp(std::move(call));
}

}  // namespace kr
