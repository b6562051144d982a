// The parser's run and error wording, and the statement level of the grammar: the start production, the
// block and statement switches, the statement kinds, statement lists and names.
#include "engine/sql/parser/sql_parser.h"

#include <algorithm>
#include <cstddef>
#include <map>
#include <vector>

#include "engine/sql/parser/grammar_combinators.h"

namespace kr {

using namespace grammar;
using P = TkrSQLParser;

namespace {

// The buffers the thread's last parser gave back. Buffers grown beyond the limits (a very long text) go
// with their parser rather than stay with the thread.
struct TSpareParserBuffers {
    // Counted in entries and for each buffer by itself: 65536 entries of int32_t are 256 KiB.
    static constexpr std::size_t kMostKept = 1 << 16;
    std::vector<int32_t> Codes;
    std::vector<int32_t> MemoSlots;
    std::vector<int32_t> MemoArena;
    // True while the buffers here are free to take. A second parser created on the thread while
    // the first still lives finds false and works with buffers of its own.
    bool Held = false;
};

// One set per thread, so no lock is needed. A parser destroyed on another thread than the one that
// created it leaves its buffers to the thread that destroys it.
TSpareParserBuffers& SpareParserBuffers() {
    thread_local TSpareParserBuffers spare;
    return spare;
}

}  // namespace

TkrSQLParser::TkrSQLParser(TTokenList* aTokens) : TBaseParser(aTokens) {
    TSpareParserBuffers& spare = SpareParserBuffers();
    if (!spare.Held) return;
    // Only the codes below CodePtr are ever read: the stale ones beyond are written before they count.
    FCodes.swap(spare.Codes);
    // The swap replaced the storage and size of FCodes, which the base class has to be told;
    // RunFromStart does the same after it shrinks the vector.
    CodesResized();
    fMemoSlots.swap(spare.MemoSlots);
    fMemoArena.swap(spare.MemoArena);
    spare.Held = false;
}

// Runs before the members and the base class are destroyed, so the vectors can still be swapped
// out. When the spare set is already held, or one buffer is over the limit, all three are freed
// with the parser.
TkrSQLParser::~TkrSQLParser() {
    TSpareParserBuffers& spare = SpareParserBuffers();
    if (spare.Held || FCodes.size() > TSpareParserBuffers::kMostKept ||
        fMemoSlots.capacity() > TSpareParserBuffers::kMostKept ||
        fMemoArena.capacity() > TSpareParserBuffers::kMostKept)
        return;
    // clear keeps the capacity, which is what makes the buffer worth handing on.
    fMemoSlots.clear();
    fMemoArena.clear();
    spare.Codes.swap(FCodes);
    spare.MemoSlots.swap(fMemoSlots);
    spare.MemoArena.swap(fMemoArena);
    spare.Held = true;
}

// What was expected where recognition failed only makes the message of a syntax error: a text is
// recognized without gathering it first, and only a text that fails is recognized again with it.
bool TkrSQLParser::Parse() {
    // A text that matches never reaches the second run. One that fails costs two runs, and the
    // second leaves the expected tokens behind for SqlSyntaxErrorMessage.
    return RunFromStart(&TkrSQLParser::SqlBlock, false) || RunFromStart(&TkrSQLParser::SqlBlock, true);
}

// A condition that matches may still leave tokens over, which its caller reports with what was expected.
bool TkrSQLParser::ParseSearchCondition() { return RunFromStart(&TkrSQLParser::SearchCondition, true); }

bool TkrSQLParser::RunFromStart(TProduction aRule, bool aGatherExpected) {
    ResetForParse();
    // Comes after the reset and holds for this run alone: the second run of Parse counts on
    // ResetForParse to have the gathering on again.
    if (!aGatherExpected) StopGatheringExpected();
    // Entries of an earlier run must not be replayed: those of a run without gathering hold no
    // expected kinds, and the slots are laid out for one token count.
    fMemoSlots.clear();
    fMemoEntries.clear();
    fMemoArena.clear();
    try {
        return (this->*aRule)();
    } catch (...) {
        FCodes.clear();
        FCodes.shrink_to_fit();
        CodesResized();
        CodePtr = 0;
        return false;
    }
}

std::u16string TkrSQLParser::TokenName(int aKind) const { return std::u16string(SqlTokenName(aKind)); }

// The first call at a token runs the production and notes all it changed: end position, codes,
// expected kinds, last failed test and stack use. Later calls there apply these notes instead of
// running it. Whatever state a production comes to change must be added to TMemoEntry, or a replay
// would differ from a run.
bool TkrSQLParser::Memoized(TMemoProduction aWhich, TProduction aRule) {
    const int32_t at = TokenPtr;
    const int32_t tokenCount = FTokens->TokenCount();
    if (!fShortcuts || at < 0 || at >= tokenCount) return (this->*aRule)();
    // Sized at the first use in a run, so a text that never gets here pays nothing. With 100
    // tokens there are 2 * 100 slots, and production 1 at token 7 has slot 107.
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
        // PutCode appends at the present CodePtr, so the codes land where this call needs them,
        // not where they were first written. A failed entry has none.
        for (int32_t i = 0; i < entry.CodesCount; ++i)
            PutCode(fMemoArena[static_cast<std::size_t>(entry.CodesFrom + i)]);
        if (entry.Matched) TokenPtr = entry.EndToken;
        AddExpectedKinds(entry.FailedIndex, fMemoArena.data() + entry.KindsFrom, entry.KindsCount,
                         TokenKindAt(entry.FailedIndex));
        if (entry.LastFailIndex >= 0) ActualTokenIndex = entry.LastFailIndex;
        // Raised as if the production had run; otherwise an enclosing memoized production would
        // note too small a PeakAbove and later be replayed where it should overflow.
        StackPeak = std::max(StackPeak, STP + entry.PeakAbove);
        return entry.Matched;
    }

    const int32_t codeStart = CodePtr;
    const int32_t failedBefore = FFailedTokenIndex;
    const int32_t countBefore = FExpectedTokenCount;
    const int32_t depth = STP;
    const int32_t peakBefore = StackPeak;
    const int32_t lastFailBefore = ActualTokenIndex;
    // Lowered to the present depth so that it measures this run alone. From depth 10 with an
    // earlier peak of 40, a run that reaches 25 gives PeakAbove 15, and the peak then goes back to
    // 40.
    StackPeak = STP;
    // With -1 it can be told afterwards whether this run failed any token test; if not, the
    // earlier index is put back.
    ActualTokenIndex = -1;
    bool matched = false;
    try {
        matched = (this->*aRule)();
    } catch (...) {
        // The found token must be the same as without the memo, so the -1 set above may not
        // outlive the exception. No entry is stored for a run that did not finish.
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
    // Taken after the run, because memoized productions nested in it append their own codes and
    // kinds to the same arena.
    entry.CodesFrom = static_cast<int32_t>(fMemoArena.size());
    if (matched) {
        fMemoArena.insert(fMemoArena.end(), FCodes.begin() + codeStart, FCodes.begin() + CodePtr);
        entry.CodesCount = CodePtr - codeStart;
    }
    // The kinds this run added at the farthest failure: all of the list when it moved the failure on,
    // the ones it appended when it failed where the farthest failure already was.
    entry.FailedIndex = -1;
    int32_t kindsFrom = 0;
    // If the list held 3 kinds for token 5 and the run failed at token 8, the whole new list is
    // kept. If it failed at token 5 again and the list grew to 4, only the fourth is kept.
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
    // The size after the push is the entry's index plus 1, which leaves 0 to mean none.
    fMemoSlots[static_cast<std::size_t>(aWhich) * static_cast<std::size_t>(tokenCount) +
               static_cast<std::size_t>(at)] = static_cast<int32_t>(fMemoEntries.size());
    return matched;
}

// Running the production on the probe also describes the productions it starts with, through
// FirstTokensOf. A production must therefore not reach itself before it has consumed a token: it
// would enter the initialization of its own static variable again, which is undefined.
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
        // The other fields stay empty here, so users of the result have to look at MatchesEmpty
        // first.
        first.MatchesEmpty = true;
        return first;
    }
    first.Trace.assign(probe.ExpectedTokenList, probe.ExpectedTokenList + probe.FExpectedTokenCount);
    // The probe starts with an empty stack, so its peak is already the height above the call.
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

void TkrSQLParser::RecordTrace(int32_t aAt, const std::vector<int32_t>& aKinds) {
    AddExpectedKinds(aAt, aKinds.data(), static_cast<int32_t>(aKinds.size()), TokenKindAt(aAt));
}

TkrSQLParser::TDispatchTable TkrSQLParser::DescribeDispatch(const TFirstTokens* const* aFirsts,
                                                            const TProduction* aRules, int32_t aCount) {
    // The table keeps the two array pointers, not copies, so the arrays must live as long as it
    // does; in DispatchAlt they are static.
    TDispatchTable table{aFirsts, aRules, aCount, {}, {}, {}};
    // Which alternatives a kind can begin, a bit each: the key of its row.
    std::map<std::vector<uint64_t>, int32_t> rows;
    const auto canBegin = [](const std::vector<uint64_t>& aBegins, int32_t aAlternative) {
        return ((aBegins[static_cast<std::size_t>(aAlternative / 64)] >> (aAlternative % 64)) & 1) != 0;
    };
    // The last round, one past the real kinds, makes the row for any other kind; only alternatives
    // that can match without a token begin there.
    for (int32_t kind = 0; kind <= krSqlTokenKindCount; ++kind) {
        // One bit per alternative, rounded up to whole words: 32 alternatives take one word, 65
        // take two.
        std::vector<uint64_t> begins(static_cast<std::size_t>((aCount + 63) / 64));
        for (int32_t i = 0; i < aCount; ++i)
            if (aFirsts[i]->MatchesEmpty ||
                (kind < krSqlTokenKindCount && aFirsts[i]->Kinds[static_cast<std::size_t>(kind)]))
                begins[static_cast<std::size_t>(i / 64)] |= uint64_t{1} << (i % 64);
        const auto inserted = rows.emplace(std::move(begins), static_cast<int32_t>(table.Steps.size()));
        // Read from the map because begins may have been moved from, even when the key was already
        // there.
        const std::vector<uint64_t>& key = inserted.first->first;
        table.RowOf.push_back(inserted.first->second);
        if (!inserted.second) continue;
        std::vector<TDispatchStep>& steps = table.Steps.emplace_back();
        int32_t& rowPeak = table.Peak.emplace_back(0);
        // Gathers the alternatives passed over since the last one to run. If only alternative 17
        // of 32 can begin, the row gets two steps: 17, with the traces of 0 to 16, and the end
        // step 32, with those of 18 to 31.
        TDispatchStep pending{0, {}, 0};
        for (int32_t i = 0; i < aCount; ++i) {
            const TFirstTokens& first = *aFirsts[i];
            if (canBegin(key, i)) {
                pending.Alternative = i;
                steps.push_back(std::move(pending));
                pending = TDispatchStep{0, {}, 0};
                continue;
            }
            pending.Skipped.insert(pending.Skipped.end(), first.Trace.begin(), first.Trace.end());
            pending.SkippedPeak = std::max(pending.SkippedPeak, first.PeakAbove);
            rowPeak = std::max(rowPeak, first.PeakAbove);
        }
        // The end step is added even when nothing was passed over after the last alternative, so a
        // row is never empty and RunDispatch may take its front.
        pending.Alternative = aCount;
        steps.push_back(std::move(pending));
    }
    return table;
}

bool TkrSQLParser::RunInTurn(const TDispatchTable& aTable) {
    PushAlt(0);
    for (int32_t i = 0; i < aTable.Count; ++i) {
        if (i > 0) NextAlt(i);
        const TFirstTokens& first = *aTable.Firsts[i];
        const uint16_t kind = TokenKindAt(TokenPtr);
        // The range test comes first because indexing a bitset beyond its size is undefined. When
        // FailAtOnce declines, the alternative runs in full and fails by itself.
        if (!first.MatchesEmpty && (kind >= krSqlTokenKindCount || !first.Kinds[kind]) && FailAtOnce(first))
            continue;
        if ((this->*aTable.Rules[i])()) {
            Drop();
            return true;
        }
    }
    PopRestore();
    return false;
}

bool TkrSQLParser::RunDispatch(const TDispatchTable& aTable) {
    const uint16_t kind = TokenKindAt(TokenPtr);
    const auto row =
        static_cast<std::size_t>(aTable.RowOf[kind < krSqlTokenKindCount ? kind : krSqlTokenKindCount]);
    // Where passing over one would take the stack beyond its end, that one runs (and overflows) as Alt
    // has it.
    if (!fShortcuts || STP + 1 + aTable.Peak[row] > kStackSize) return RunInTurn(aTable);
    const int32_t at = TokenPtr;
    const std::vector<TDispatchStep>& steps = aTable.Steps[row];
    // Goes straight to the first alternative that can begin. When there is none, this is the end
    // step: it records the skipped kinds and leaves the loop to fail.
    PushAlt(steps.front().Alternative);
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const TDispatchStep& step = steps[i];
        if (i > 0) NextAlt(step.Alternative);
        if (!step.Skipped.empty()) {
            // Left of the farthest failure (and in a recognition that gathers none) nothing is recorded.
            if (at >= FFailedTokenIndex) RecordTrace(at, step.Skipped);
            ActualTokenIndex = at;
        }
        if (STP + step.SkippedPeak > StackPeak) StackPeak = STP + step.SkippedPeak;
        if (step.Alternative == aTable.Count) break;
        // Called directly, without the test in RunRule: the row already says that this token can
        // begin it.
        if ((this->*aTable.Rules[step.Alternative])()) {
            Drop();
            return true;
        }
    }
    PopRestore();
    return false;
}

namespace {

// Widens byte by byte, which is right for ASCII only; it is given fixed words and decimal numbers.
std::u16string AsciiText(const std::string& aText) { return std::u16string(aText.begin(), aText.end()); }

std::u16string LineAndPos(int32_t aLine, int32_t aPos) {
    return AsciiText("at line " + std::to_string(aLine) + " pos " + std::to_string(aPos));
}

}  // namespace

std::u16string SqlInvalidTokenMessage(const TTokenList& aTokens) {
    // Points to the end of the last token produced, where the scan could not go on.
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
    // A text that ends too early can fail beyond its last token: with 5 tokens, index 5 becomes 4.
    // An empty list gives -1, which the next line words without a token.
    if (index >= tokens.TokenCount()) index = tokens.TokenCount() - 1;
    if (index < 0) return u"Syntax error " + LineAndPos(1, 1) + u": " + expected + u" expected: ";
    return u"Syntax error " + LineAndPos(tokens.GetTokenStartLine(index), tokens.GetTokenStartPos(index)) +
           u": " + expected + u" expected: " + std::u16string(tokens.TokenStr(index));
}

// --- Statement level ---------------------------------------------------------------------------------

bool P::SqlBlock() {
    // The statements are optional, so an empty text or stray semicolons match. tkEof makes the
    // match cover the whole text; without it a matching beginning would be enough.
    return Match(*this,
                 Seq(Rep(R<&P::BlockSwitch>), List(Opt(R<&P::SwitchedStatement>), tkSemicolon), tkEof));
}

bool P::BlockSwitch() {
    // The position of an alternative is the choice code the builders read, so a new order changes
    // the codes even though these switches start with different tokens.
    return Match(*this, Alt(R<&P::LoggingSwitch>, R<&P::TimeoutSwitch>, R<&P::OptionSwitch>,
                            R<&P::VerboseSwitch>, R<&P::FeatureSwitch>));
}

bool P::LoggingSwitch() { return Match(*this, Seq(tkHashL, R<&P::SwitchState>)); }
bool P::VerboseSwitch() { return Match(*this, Seq(tkHashV, R<&P::SwitchState>)); }
bool P::TimeoutSwitch() { return Match(*this, Seq(tkHashT, tkUnsignedIntegerLiteral)); }

bool P::OptionSwitch() {
    // The form is #OPT :: name :: name, with = and a string literal as an optional end. Quoted
    // names are not taken here, unlike in FeatureSwitch.
    return Match(*this, Seq(tkHashOPT, tkColonColon, R<&P::UnquotedName>, tkColonColon, R<&P::UnquotedName>,
                            Opt(tkEqual, tkCharacterStringLiteral)));
}

bool P::FeatureSwitch() { return Match(*this, Seq(tkHashF, R<&P::Name>, R<&P::SwitchState>)); }
bool P::SwitchState() { return Match(*this, Alt(tkPlus, tkMinus)); }
// Switches need a statement after them. Without one the sequence fails as a whole and the position
// goes back to before the first switch.
bool P::SwitchedStatement() { return Match(*this, Seq(Rep(R<&P::StatementSwitch>), R<&P::Statement>)); }

bool P::StatementSwitch() {
    return Match(*this, Alt(R<&P::CopyBlobsSwitch>, R<&P::UseIndexesSwitch>, R<&P::SimplifySwitch>));
}

bool P::CopyBlobsSwitch() { return Match(*this, Seq(tkHashB, R<&P::SwitchState>)); }
bool P::UseIndexesSwitch() { return Match(*this, Seq(tkHashI, R<&P::SwitchState>)); }
bool P::SimplifySwitch() { return Match(*this, Seq(tkHashS, R<&P::SwitchState>)); }

bool P::Statement() {
    // The numbers are the choice codes and the places in the dispatch table. An alternative added
    // in the middle renumbers all that follow for the builders.
    return DispatchAlt<&P::InsertStatement,            // 0
                       &P::UpdateStatement,            // 1
                       &P::DeleteStatement,            // 2
                       &P::LogMessageStatement,        // 3
                       &P::CreateStatement,            // 4
                       &P::DropStatement,              // 5
                       &P::AlterStatement,             // 6
                       &P::AssertStatement,            // 7
                       &P::QueryExpression,            // 8
                       &P::ReturnStatement,            // 9
                       &P::DeclareStatement,           // 10
                       &P::SetStatement,               // 11
                       &P::LeaveStatement,             // 12
                       &P::IterateStatement,           // 13
                       &P::IfStatement,                // 14
                       &P::WhileStatement,             // 15
                       &P::RepeatStatement,            // 16
                       &P::CallStatement,              // 17
                       &P::RoutineCall,                // 18
                       &P::StartTransactionStatement,  // 19
                       &P::CommitStatement,            // 20
                       &P::RollbackStatement,          // 21
                       &P::TryStatement,               // 22
                       &P::SignalStatement,            // 23
                       &P::SetPasswordsStatement,      // 24
                       &P::UseStatement,               // 25
                       &P::BlockStatement,             // 26
                       &P::ExecuteImmediateStatement,  // 27
                       &P::OpenStatement,              // 28
                       &P::FetchStatement,             // 29
                       &P::CloseStatement,             // 30
                       &P::EnableStatement>();         // 31
}

// Unlike in SqlBlock, no statement may be left out and the last one needs its semicolon too.
bool P::StatementList() { return Match(*this, Seq(List(R<&P::Statement>, tkSemicolon), tkSemicolon)); }

bool P::CompoundStatement() {
    // Takes BEGIN, BEGIN ATOMIC and BEGIN NOT ATOMIC; NOT without ATOMIC does not match. BEGIN END
    // fails, as the list needs a semicolon.
    return Match(*this, Seq(tkBEGIN, Opt(Opt(tkNOT), tkATOMIC), R<&P::StatementList>, tkEND));
}

bool P::BlockStatement() { return CompoundStatement(); }
bool P::SingleStatement() { return Statement(); }
// Statement would also match a BEGIN block, through BlockStatement, but the earlier alternative
// hides that way, so a block that matches gets the first choice here.
bool P::RoutineStatement() { return Match(*this, Alt(R<&P::CompoundStatement>, R<&P::SingleStatement>)); }

// An identifier, or any non-reserved word; the word range adds no expected token.
bool P::UnquotedName() {
    // DescribeFirstTokens adds this same word range wherever it meets tkIdentifier. The two must
    // change together, or RunRule would refuse words that are accepted here.
    return Expect(tkIdentifier) || AcceptRange(krSqlFirstNonReservedWord, krSqlLastNonReservedWord);
}

bool P::Name() { return Match(*this, Alt(R<&P::UnquotedName>, tkQuotedName, tkQuotedTempName)); }
bool P::ColumnName() { return Name(); }
bool P::ListColumnName() { return Name(); }
bool P::UsingColumn() { return Name(); }

}  // namespace kr
