// The parser's run and error wording, and the statement level of the grammar: the start production, the
// block and statement switches, the statement kinds, statement lists and names.
#include "engine/sql/parser/sql_parser.h"

#include "engine/sql/parser/grammar_combinators.h"

namespace kr {

using namespace grammar;
using P = TkrSQLParser;

TkrSQLParser::TkrSQLParser(TTokenList* aTokens) : TBaseParser(aTokens) {}

bool TkrSQLParser::Parse() {
    ResetForParse();
    try {
        return SqlBlock();
    } catch (...) {
        FCodes.clear();
        FCodes.shrink_to_fit();
        return false;
    }
}

std::u16string TkrSQLParser::TokenName(int aKind) const { return std::u16string(SqlTokenName(aKind)); }

namespace {

std::u16string AsciiText(const std::string& aText) { return std::u16string(aText.begin(), aText.end()); }

std::u16string LineAndPos(int32_t aLine, int32_t aPos) {
    return AsciiText("at line " + std::to_string(aLine) + " pos " + std::to_string(aPos));
}

}  // namespace

std::u16string SqlInvalidTokenMessage(const TTokenList& aTokens) {
    const int32_t count = aTokens.TokenCount();
    if (count == 0) return u"Invalid token: error " + LineAndPos(1, 1);
    return u"Invalid token: error " + LineAndPos(aTokens.GetTokenEndLine(count - 1), aTokens.GetTokenEndPos(count - 1));
}

std::u16string SqlSyntaxErrorMessage(const TkrSQLParser& aParser) {
    std::u16string expected = aParser.ExpectedTokensString();
    if (expected.find(u"SUBSTRING") != std::u16string::npos)
        expected = u"<builtin_function>, <stored_function>, " + expected;
    const TTokenList& tokens = *aParser.TokenList();
    int32_t index = aParser.FailedTokenIndex();
    if (index >= tokens.TokenCount()) index = tokens.TokenCount() - 1;
    if (index < 0) return u"Syntax error " + LineAndPos(1, 1) + u": " + expected + u" expected: ";
    return u"Syntax error " + LineAndPos(tokens.GetTokenStartLine(index), tokens.GetTokenStartPos(index)) + u": " +
           expected + u" expected: " + std::u16string(tokens.TokenStr(index));
}

// --- Statement level ---------------------------------------------------------------------------------

bool P::SqlBlock() {
    return Match(*this, Seq(Rep(&P::BlockSwitch), List(Opt(&P::SwitchedStatement), tkSemicolon), tkEof));
}

bool P::BlockSwitch() {
    return Match(*this, Alt(&P::LoggingSwitch, &P::TimeoutSwitch, &P::OptionSwitch, &P::VerboseSwitch,
                            &P::FeatureSwitch));
}

bool P::LoggingSwitch() { return Match(*this, Seq(tkHashL, &P::SwitchState)); }
bool P::VerboseSwitch() { return Match(*this, Seq(tkHashV, &P::SwitchState)); }
bool P::TimeoutSwitch() { return Match(*this, Seq(tkHashT, tkUnsignedIntegerLiteral)); }

bool P::OptionSwitch() {
    return Match(*this, Seq(tkHashOPT, tkColonColon, &P::UnquotedName, tkColonColon, &P::UnquotedName,
                            Opt(tkEqual, tkCharacterStringLiteral)));
}

bool P::FeatureSwitch() { return Match(*this, Seq(tkHashF, &P::Name, &P::SwitchState)); }
bool P::SwitchState() { return Match(*this, Alt(tkPlus, tkMinus)); }
bool P::SwitchedStatement() { return Match(*this, Seq(Rep(&P::StatementSwitch), &P::Statement)); }

bool P::StatementSwitch() {
    return Match(*this, Alt(&P::CopyBlobsSwitch, &P::UseIndexesSwitch, &P::SimplifySwitch));
}

bool P::CopyBlobsSwitch() { return Match(*this, Seq(tkHashB, &P::SwitchState)); }
bool P::UseIndexesSwitch() { return Match(*this, Seq(tkHashI, &P::SwitchState)); }
bool P::SimplifySwitch() { return Match(*this, Seq(tkHashS, &P::SwitchState)); }

bool P::Statement() {
    return Match(*this, Alt(&P::InsertStatement,              // 0
                            &P::UpdateStatement,              // 1
                            &P::DeleteStatement,              // 2
                            &P::LogMessageStatement,          // 3
                            &P::CreateStatement,              // 4
                            &P::DropStatement,                // 5
                            &P::AlterStatement,               // 6
                            &P::AssertStatement,              // 7
                            &P::QueryExpression,              // 8
                            &P::ReturnStatement,              // 9
                            &P::DeclareStatement,             // 10
                            &P::SetStatement,                 // 11
                            &P::LeaveStatement,               // 12
                            &P::IterateStatement,             // 13
                            &P::IfStatement,                  // 14
                            &P::WhileStatement,               // 15
                            &P::RepeatStatement,              // 16
                            &P::CallStatement,                // 17
                            &P::RoutineCall,                  // 18
                            &P::StartTransactionStatement,    // 19
                            &P::CommitStatement,              // 20
                            &P::RollbackStatement,            // 21
                            &P::TryStatement,                 // 22
                            &P::SignalStatement,              // 23
                            &P::SetPasswordsStatement,        // 24
                            &P::UseStatement,                 // 25
                            &P::BlockStatement,               // 26
                            &P::ExecuteImmediateStatement,    // 27
                            &P::OpenStatement,                // 28
                            &P::FetchStatement,               // 29
                            &P::CloseStatement,               // 30
                            &P::EnableStatement));            // 31
}

bool P::StatementList() { return Match(*this, Seq(List(&P::Statement, tkSemicolon), tkSemicolon)); }

bool P::CompoundStatement() {
    return Match(*this, Seq(tkBEGIN, Opt(Opt(tkNOT), tkATOMIC), &P::StatementList, tkEND));
}

bool P::BlockStatement() { return CompoundStatement(); }
bool P::SingleStatement() { return Statement(); }
bool P::RoutineStatement() { return Match(*this, Alt(&P::CompoundStatement, &P::SingleStatement)); }

// An identifier, or any non-reserved word; the word range adds no expected token.
bool P::UnquotedName() {
    return Expect(tkIdentifier) || AcceptRange(krSqlFirstNonReservedWord, krSqlLastNonReservedWord);
}

bool P::Name() { return Match(*this, Alt(&P::UnquotedName, tkQuotedName, tkQuotedTempName)); }
bool P::ColumnName() { return Name(); }
bool P::ListColumnName() { return Name(); }
bool P::UsingColumn() { return Name(); }

}  // namespace kr
