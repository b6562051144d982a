// The parser's run and error wording, and the statement level of the grammar: the start production, the
// block and statement switches, the statement kinds, statement lists and names.
#include "engine/sql/parser/sql_parser.h"

#include <algorithm>

#include "engine/sql/parser/grammar_combinators.h"

namespace kr {

using namespace grammar;
using P = TkrSQLParser;

TkrSQLParser::TkrSQLParser(TTokenList* aTokens) : TBaseParser(aTokens) {}

bool TkrSQLParser::Parse() { return RunFromStart(&TkrSQLParser::SqlBlock); }

bool TkrSQLParser::ParseSearchCondition() { return RunFromStart(&TkrSQLParser::SearchCondition); }

bool TkrSQLParser::RunFromStart(TProduction aRule) {
    ResetForParse();
    fMemoSlots.clear();
    fMemoEntries.clear();
    fMemoArena.clear();
    try {
        return (this->*aRule)();
    } catch (...) {
        FCodes.clear();
        FCodes.shrink_to_fit();
        CodePtr = 0;
        return false;
    }
}

std::u16string TkrSQLParser::TokenName(int aKind) const { return std::u16string(SqlTokenName(aKind)); }

bool TkrSQLParser::Memoized(TMemoProduction aWhich, TProduction aRule) {
    const int32_t at = TokenPtr;
    const int32_t tokenCount = FTokens->TokenCount();
    if (!fShortcuts || at < 0 || at >= tokenCount) return (this->*aRule)();
    if (fMemoSlots.empty()) {
        fMemoSlots.assign(static_cast<std::size_t>(mpCount) * static_cast<std::size_t>(tokenCount), 0);
        fMemoEntries.reserve(16);
        fMemoArena.reserve(256);
    }
    const int32_t slot = fMemoSlots[static_cast<std::size_t>(aWhich) * static_cast<std::size_t>(tokenCount) +
                                    static_cast<std::size_t>(at)];
    if (slot != 0) {
        const TMemoEntry entry = fMemoEntries[static_cast<std::size_t>(slot - 1)];
        // Where the stack would overflow this time, running the production again overflows it at the
        // same place, with the same expected tokens gathered until then.
        if (STP + entry.PeakAbove > kStackSize) return (this->*aRule)();
        for (int32_t i = 0; i < entry.CodesCount; ++i)
            PutCode(fMemoArena[static_cast<std::size_t>(entry.CodesFrom + i)]);
        if (entry.Matched) TokenPtr = entry.EndToken;
        AddExpectedKinds(entry.FailedIndex, fMemoArena.data() + entry.KindsFrom, entry.KindsCount,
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
        fMemoArena.insert(fMemoArena.end(), ExpectedTokenList + kindsFrom,
                          ExpectedTokenList + FExpectedTokenCount);
        entry.KindsCount = FExpectedTokenCount - kindsFrom;
    }
    fMemoEntries.push_back(entry);
    fMemoSlots[static_cast<std::size_t>(aWhich) * static_cast<std::size_t>(tokenCount) +
               static_cast<std::size_t>(at)] = static_cast<int32_t>(fMemoEntries.size());
    return matched;
}

TkrSQLParser::TFirstTokens TkrSQLParser::DescribeFirstTokens(TProduction aRule) {
    // One token of a kind no token test matches (and, after it, none at all).
    constexpr uint16_t kNoKind = 0xFFFE;
    static const char16_t kNothing = 0;
    TTokenList tokens;
    tokens.AddToken(&kNothing, &kNothing, 1, 1, 1, 1, kNoKind);
    TkrSQLParser probe(&tokens);
    probe.ResetForParse();
    TFirstTokens first;
    if ((probe.*aRule)()) {
        first.MatchesEmpty = true;
        return first;
    }
    first.Trace.assign(probe.ExpectedTokenList, probe.ExpectedTokenList + probe.FExpectedTokenCount);
    first.PeakAbove = probe.StackPeak;
    for (const int32_t kind : first.Trace) {
        if (kind >= 0 && kind < krSqlTokenKindCount) first.Kinds.set(static_cast<std::size_t>(kind));
        // A name's token test is followed by the range of non-reserved words, which records nothing.
        if (kind == tkIdentifier)
            for (int word = krSqlFirstNonReservedWord; word <= krSqlLastNonReservedWord; ++word)
                first.Kinds.set(static_cast<std::size_t>(word));
    }
    return first;
}

bool TkrSQLParser::FailAtOnce(const TFirstTokens& aFirst) {
    if (!fShortcuts || STP + aFirst.PeakAbove > kStackSize) return false;
    if (!aFirst.Trace.empty()) {
        const int32_t at = TokenPtr;
        AddExpectedKinds(at, aFirst.Trace.data(), static_cast<int32_t>(aFirst.Trace.size()), TokenKindAt(at));
        ActualTokenIndex = at;
    }
    StackPeak = std::max(StackPeak, STP + aFirst.PeakAbove);
    return true;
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
    return u"Invalid token: error " +
           LineAndPos(aTokens.GetTokenEndLine(count - 1), aTokens.GetTokenEndPos(count - 1));
}

std::u16string SqlSyntaxErrorMessage(const TkrSQLParser& aParser) {
    std::u16string expected = aParser.ExpectedTokensString();
    if (expected.find(u"SUBSTRING") != std::u16string::npos)
        expected = u"<builtin_function>, <stored_function>, " + expected;
    const TTokenList& tokens = *aParser.TokenList();
    int32_t index = aParser.FailedTokenIndex();
    if (index >= tokens.TokenCount()) index = tokens.TokenCount() - 1;
    if (index < 0) return u"Syntax error " + LineAndPos(1, 1) + u": " + expected + u" expected: ";
    return u"Syntax error " + LineAndPos(tokens.GetTokenStartLine(index), tokens.GetTokenStartPos(index)) +
           u": " + expected + u" expected: " + std::u16string(tokens.TokenStr(index));
}

// --- Statement level ---------------------------------------------------------------------------------

bool P::SqlBlock() {
    return Match(*this,
                 Seq(Rep(R<&P::BlockSwitch>), List(Opt(R<&P::SwitchedStatement>), tkSemicolon), tkEof));
}

bool P::BlockSwitch() {
    return Match(*this, Alt(R<&P::LoggingSwitch>, R<&P::TimeoutSwitch>, R<&P::OptionSwitch>,
                            R<&P::VerboseSwitch>, R<&P::FeatureSwitch>));
}

bool P::LoggingSwitch() { return Match(*this, Seq(tkHashL, R<&P::SwitchState>)); }
bool P::VerboseSwitch() { return Match(*this, Seq(tkHashV, R<&P::SwitchState>)); }
bool P::TimeoutSwitch() { return Match(*this, Seq(tkHashT, tkUnsignedIntegerLiteral)); }

bool P::OptionSwitch() {
    return Match(*this, Seq(tkHashOPT, tkColonColon, R<&P::UnquotedName>, tkColonColon, R<&P::UnquotedName>,
                            Opt(tkEqual, tkCharacterStringLiteral)));
}

bool P::FeatureSwitch() { return Match(*this, Seq(tkHashF, R<&P::Name>, R<&P::SwitchState>)); }
bool P::SwitchState() { return Match(*this, Alt(tkPlus, tkMinus)); }
bool P::SwitchedStatement() { return Match(*this, Seq(Rep(R<&P::StatementSwitch>), R<&P::Statement>)); }

bool P::StatementSwitch() {
    return Match(*this, Alt(R<&P::CopyBlobsSwitch>, R<&P::UseIndexesSwitch>, R<&P::SimplifySwitch>));
}

bool P::CopyBlobsSwitch() { return Match(*this, Seq(tkHashB, R<&P::SwitchState>)); }
bool P::UseIndexesSwitch() { return Match(*this, Seq(tkHashI, R<&P::SwitchState>)); }
bool P::SimplifySwitch() { return Match(*this, Seq(tkHashS, R<&P::SwitchState>)); }

bool P::Statement() {
    return Match(*this, Alt(R<&P::InsertStatement>,            // 0
                            R<&P::UpdateStatement>,            // 1
                            R<&P::DeleteStatement>,            // 2
                            R<&P::LogMessageStatement>,        // 3
                            R<&P::CreateStatement>,            // 4
                            R<&P::DropStatement>,              // 5
                            R<&P::AlterStatement>,             // 6
                            R<&P::AssertStatement>,            // 7
                            R<&P::QueryExpression>,            // 8
                            R<&P::ReturnStatement>,            // 9
                            R<&P::DeclareStatement>,           // 10
                            R<&P::SetStatement>,               // 11
                            R<&P::LeaveStatement>,             // 12
                            R<&P::IterateStatement>,           // 13
                            R<&P::IfStatement>,                // 14
                            R<&P::WhileStatement>,             // 15
                            R<&P::RepeatStatement>,            // 16
                            R<&P::CallStatement>,              // 17
                            R<&P::RoutineCall>,                // 18
                            R<&P::StartTransactionStatement>,  // 19
                            R<&P::CommitStatement>,            // 20
                            R<&P::RollbackStatement>,          // 21
                            R<&P::TryStatement>,               // 22
                            R<&P::SignalStatement>,            // 23
                            R<&P::SetPasswordsStatement>,      // 24
                            R<&P::UseStatement>,               // 25
                            R<&P::BlockStatement>,             // 26
                            R<&P::ExecuteImmediateStatement>,  // 27
                            R<&P::OpenStatement>,              // 28
                            R<&P::FetchStatement>,             // 29
                            R<&P::CloseStatement>,             // 30
                            R<&P::EnableStatement>));          // 31
}

bool P::StatementList() { return Match(*this, Seq(List(R<&P::Statement>, tkSemicolon), tkSemicolon)); }

bool P::CompoundStatement() {
    return Match(*this, Seq(tkBEGIN, Opt(Opt(tkNOT), tkATOMIC), R<&P::StatementList>, tkEND));
}

bool P::BlockStatement() { return CompoundStatement(); }
bool P::SingleStatement() { return Statement(); }
bool P::RoutineStatement() { return Match(*this, Alt(R<&P::CompoundStatement>, R<&P::SingleStatement>)); }

// An identifier, or any non-reserved word; the word range adds no expected token.
bool P::UnquotedName() {
    return Expect(tkIdentifier) || AcceptRange(krSqlFirstNonReservedWord, krSqlLastNonReservedWord);
}

bool P::Name() { return Match(*this, Alt(R<&P::UnquotedName>, tkQuotedName, tkQuotedTempName)); }
bool P::ColumnName() { return Name(); }
bool P::ListColumnName() { return Name(); }
bool P::UsingColumn() { return Name(); }

}  // namespace kr
