// The parser's run and error wording, and the statement level of the grammar: the start production, the
// block and statement switches, the statement kinds, statement lists and names.
#include "engine/sql/parser/sql_parser.h"

#include <algorithm>

#include "engine/sql/parser/grammar_combinators.h"

namespace kr {

using namespace grammar;
using P = TkrSQLParser;

TkrSQLParser::TkrSQLParser(TTokenList* aTokens) : TBaseParser(aTokens) {}

bool TkrSQLParser::Parse() {
    ResetForParse();
    for (std::vector<int32_t>& slots : fMemoSlots) slots.clear();
    fMemoEntries.clear();
    fMemoArena.clear();
    try {
        return SqlBlock();
    } catch (...) {
        FCodes.clear();
        FCodes.shrink_to_fit();
        return false;
    }
}

std::u16string TkrSQLParser::TokenName(int aKind) const { return std::u16string(SqlTokenName(aKind)); }

bool TkrSQLParser::Memoized(TMemoProduction aWhich, TProduction aRule) {
    const int32_t at = TokenPtr;
    const int32_t tokenCount = FTokens->TokenCount();
    if (!fMemoizing || at < 0 || at >= tokenCount) return (this->*aRule)();
    std::vector<int32_t>& slots = fMemoSlots[aWhich];
    if (slots.empty()) slots.assign(static_cast<std::size_t>(tokenCount), 0);

    if (const int32_t slot = slots[static_cast<std::size_t>(at)]; slot != 0) {
        const TMemoEntry entry = fMemoEntries[static_cast<std::size_t>(slot - 1)];
        // Where the stack would overflow this time, running the production again overflows it at the
        // same place, with the same expected tokens gathered until then.
        if (STP + entry.PeakAbove > kStackSize) return (this->*aRule)();
        for (int32_t i = 0; i < entry.CodesCount; ++i) PutCode(fMemoArena[static_cast<std::size_t>(entry.CodesFrom + i)]);
        if (entry.Matched) TokenPtr = entry.EndToken;
        for (int32_t i = 0; i < entry.KindsCount; ++i)
            AddExpectedAt(entry.FailedIndex, fMemoArena[static_cast<std::size_t>(entry.KindsFrom + i)],
                          TokenKindAt(entry.FailedIndex));
        if (entry.LastFailIndex >= 0) ActualTokenIndex = entry.LastFailIndex;
        StackPeak = std::max(StackPeak, STP + entry.PeakAbove);
        return entry.Matched;
    }

    const int32_t codeStart = CodePtr;
    const int32_t failedBefore = FFailedTokenIndex;
    const int32_t countBefore = FExpectedTokenCount;
    const int32_t depth = STP;
    const int32_t peakBefore = StackPeak;
    const int32_t lastFailBefore = ActualTokenIndex;
    StackPeak = STP;
    ActualTokenIndex = -1;
    bool matched = false;
    try {
        matched = (this->*aRule)();
    } catch (...) {
        if (ActualTokenIndex < 0) ActualTokenIndex = lastFailBefore;
        throw;
    }
    TMemoEntry entry{};
    entry.Matched = matched;
    entry.EndToken = TokenPtr;
    entry.PeakAbove = StackPeak - depth;
    StackPeak = std::max(StackPeak, peakBefore);
    entry.LastFailIndex = ActualTokenIndex;
    if (ActualTokenIndex < 0) ActualTokenIndex = lastFailBefore;
    entry.CodesFrom = static_cast<int32_t>(fMemoArena.size());
    if (matched) {
        fMemoArena.insert(fMemoArena.end(), FCodes.begin() + codeStart, FCodes.begin() + CodePtr);
        entry.CodesCount = CodePtr - codeStart;
    }
    // The kinds this run added at the farthest failure: all of the list when it moved the failure on,
    // the ones it appended when it failed where the farthest failure already was.
    entry.FailedIndex = -1;
    int32_t kindsFrom = 0;
    if (FFailedTokenIndex > failedBefore) {
        entry.FailedIndex = FFailedTokenIndex;
    } else if (FExpectedTokenCount > countBefore) {
        entry.FailedIndex = FFailedTokenIndex;
        kindsFrom = countBefore;
    }
    entry.KindsFrom = static_cast<int32_t>(fMemoArena.size());
    if (entry.FailedIndex >= 0) {
        fMemoArena.insert(fMemoArena.end(), ExpectedTokenList + kindsFrom, ExpectedTokenList + FExpectedTokenCount);
        entry.KindsCount = FExpectedTokenCount - kindsFrom;
    }
    fMemoEntries.push_back(entry);
    slots[static_cast<std::size_t>(at)] = static_cast<int32_t>(fMemoEntries.size());
    return matched;
}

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
