#pragma once
// The recognizer of the SQL dialect: one operation per production of the grammar, each answering true
// when it matched (having advanced past what it matched and written its choice codes) and false with the
// token and code positions as they were. The productions are written with the combinators of
// grammar_combinators.h, so that each reads like its row of the grammar; the order of alternatives is
// part of the language (an earlier alternative that matches hides a later one), options and repetitions
// are greedy, and a failed construct is never re-entered to try its remaining alternatives.
//
// Pipeline: scan the text into a token list (TkrSQLTokenizer, without white space), create the parser on
// the list, Parse. On success Codes() holds the choices of the successful path for the builders; on
// failure SqlSyntaxErrorMessage words the error from the farthest token reached. Nesting is bounded by
// the 350 entries of the backtracking stack: a text nested deeper is a syntax error, never a crash.
#include <bitset>
#include <string>
#include <vector>

#include "engine/sql/parser/base_parser.h"
#include "engine/sql/parser/sql_keywords.h"

namespace kr {

class TkrSQLParser final : public TBaseParser {
  public:
    // Only stores the list (not owned; it must outlive the parser). The code and memo buffers are those the
    // thread's last parser left (emptied), so that a parse does not allocate them again.
    explicit TkrSQLParser(TTokenList* aTokens);
    ~TkrSQLParser() override;
    TkrSQLParser(const TkrSQLParser&) = delete;
    TkrSQLParser& operator=(const TkrSQLParser&) = delete;

    // Runs SqlBlock from the first token; true when the whole text up to the end token matched. Any
    // exception during recognition (a full stack included) clears the codes and answers false.
    bool Parse() override;
    // Runs SearchCondition alone from the first token (the condition of a filter or CHECK): true when
    // it matched, TokenPtr then at the first token after it; failure and exceptions as for Parse.
    bool ParseSearchCondition();
    std::u16string TokenName(int aKind) const override;

    // Whether the recognizer takes its two shortcuts (the default): query expressions are recognized
    // once per token position, and a production the current token cannot begin fails at once with what
    // running it would have recorded. The outcome - match, codes, expected tokens, failed and found
    // token, overflow of the stack - is the same either way; without the first, texts that nest
    // parenthesized queries take time exponential in their depth.
    void SetShortcuts(bool aOn) { fShortcuts = aOn; }

    // Runs production M, or answers its failure at once when the current token cannot begin it (used by
    // the grammar's R<&P::Name>).
    template <bool (TkrSQLParser::*M)()>
    KR_PARSER_INLINE bool RunRule() {
        const TFirstTokens& first = FirstTokensOf<M>();
        if (!first.MatchesEmpty) {
            const uint16_t kind = TokenKindAt(TokenPtr);
            if ((kind >= krSqlTokenKindCount || !first.Kinds[kind]) && FailAtOnce(first)) return false;
        }
        return (this->*M)();
    }

    // Alt(R<&P::A>, R<&P::B>, ...) with the same outcome, for long lists of productions: at a token that
    // cannot begin some of them, those are passed over together (what their failures record, recorded
    // at once) by a table built once per token kind, in place of being asked one after another.
    template <bool (TkrSQLParser::*... M)()>
    bool DispatchAlt();

  private:
    using P = TkrSQLParser;
    using TProduction = bool (TkrSQLParser::*)();

    // What a production does at a token that cannot begin it: the same at every such token, found once
    // by running it on a token of no kind.
    struct TFirstTokens {
        bool MatchesEmpty = false;               // it can match without a token: it never fails at once
        std::bitset<krSqlTokenKindCount> Kinds;  // the kinds that can begin it
        std::vector<int32_t> Trace;              // the kinds its failing token tests expect, in order
        int32_t PeakAbove = 0;                   // stack entries it uses above the depth at the call
    };
    static TFirstTokens DescribeFirstTokens(TProduction aRule);
    template <bool (TkrSQLParser::*M)()>
    static const TFirstTokens& FirstTokensOf() {
        static const TFirstTokens first = DescribeFirstTokens(M);
        return first;
    }
    // What DispatchAlt does at one token kind: the alternatives it runs, in order, each after the ones
    // before it that the kind cannot begin (their traces joined, the most stack any of them uses).
    struct TDispatchStep {
        int32_t Alternative;           // the number of the alternative to run; the count of them: the end
        std::vector<int32_t> Skipped;  // the kinds the passed-over alternatives expect, in order
        int32_t SkippedPeak = 0;
    };
    struct TDispatchTable {
        const TFirstTokens* const* Firsts;  // per alternative
        const TProduction* Rules;
        int32_t Count;
        std::vector<int32_t> RowOf;  // per token kind, the last: every other kind; kinds that begin the same
                                     // alternatives share a row
        std::vector<std::vector<TDispatchStep>> Steps;  // per row
        std::vector<int32_t> Peak;                      // per row: the most stack a passed-over one uses
    };
    static TDispatchTable DescribeDispatch(const TFirstTokens* const* aFirsts, const TProduction* aRules,
                                           int32_t aCount);
    bool RunDispatch(const TDispatchTable& aTable);
    // The alternatives asked one after another, as Alt asks them.
    bool RunInTurn(const TDispatchTable& aTable);
    // Records what the production's failure records; false when it must run (no shortcuts, or the
    // stack would overflow on the way). Taken at most steps of a recognition, mostly where nothing is
    // recorded (left of the farthest failure, or in a recognition that gathers none).
    KR_PARSER_INLINE bool FailAtOnce(const TFirstTokens& aFirst) {
        const int32_t peak = STP + aFirst.PeakAbove;
        if (!fShortcuts || peak > kStackSize) return false;
        if (!aFirst.Trace.empty()) {
            const int32_t at = TokenPtr;
            if (at >= FFailedTokenIndex) RecordTrace(at, aFirst.Trace);
            ActualTokenIndex = at;
        }
        if (peak > StackPeak) StackPeak = peak;
        return true;
    }
    // Records aKinds as failed token tests at token aAt, in order.
    void RecordTrace(int32_t aAt, const std::vector<int32_t>& aKinds);

    // The outcome of one production at one token position, kept for the rest of the parse.
    struct TMemoEntry {
        bool Matched;
        int32_t EndToken;   // the token position after the match
        int32_t CodesFrom;  // the codes written by the match, in fMemoArena
        int32_t CodesCount;
        int32_t PeakAbove;    // stack entries used above the depth at the call
        int32_t FailedIndex;  // the farthest failure that reached the expected-token list, or -1
        int32_t KindsFrom;    // the kinds it added there, in fMemoArena
        int32_t KindsCount;
        int32_t LastFailIndex;  // the token of the last failed token test, or -1
    };
    enum TMemoProduction { mpQueryExpression, mpNonJoinQueryExpression, mpCount };

    // Parse and ParseSearchCondition: aRule from the first token.
    // The expected tokens are gathered only with aGatherExpected.
    bool RunFromStart(TProduction aRule, bool aGatherExpected);
    // Runs aRule at the current token, or replays what it did there before.
    bool Memoized(TMemoProduction aWhich, TProduction aRule);
    bool QueryExpressionRule();
    bool NonJoinQueryExpressionRule();

    bool fShortcuts = true;
    std::vector<int32_t> fMemoSlots;  // per production and token: entry number + 1, 0 when none
    std::vector<TMemoEntry> fMemoEntries;
    std::vector<int32_t> fMemoArena;

    // Statement level
    bool SqlBlock();
    bool BlockSwitch();
    bool LoggingSwitch();
    bool VerboseSwitch();
    bool TimeoutSwitch();
    bool OptionSwitch();
    bool FeatureSwitch();
    bool SwitchState();
    bool SwitchedStatement();
    bool StatementSwitch();
    bool CopyBlobsSwitch();
    bool UseIndexesSwitch();
    bool SimplifySwitch();
    bool Statement();
    bool StatementList();
    bool CompoundStatement();
    bool BlockStatement();
    bool SingleStatement();
    bool RoutineStatement();
    bool UnquotedName();
    bool Name();
    bool ColumnName();
    bool ListColumnName();
    bool UsingColumn();
    // Queries
    bool QueryExpression();
    bool NonJoinQueryExpression();
    bool NonJoinQueryTerm();
    bool NonJoinQueryPrimary();
    bool SelectBlock();
    bool SelectList();
    bool SelectItem();
    bool ColumnAlias();
    bool TopValue();
    bool FromList();
    bool TableReference();
    bool JoinedTableReference();
    bool JoinedTable();
    bool DerivedTable();
    bool TablePrimary();
    bool SimpleTableReference();
    bool CorrelationName();
    bool JoinClause();
    bool UsingColumnList();
    bool ColumnList();
    bool GroupColumnList();
    bool GroupColumn();
    bool OrderList();
    bool OrderItem();
    bool OrderColumn();
    bool SortDirection();
    bool CollationClause();
    bool CollateClause();
    bool CompareOptions();
    bool ParenthesizedSelect();
    bool ParenthesizedQuery();
    // Value expressions
    bool ValueExpression();
    bool Term();
    bool Factor();
    bool ValuePrimary();
    bool Parameter();
    bool NameReference();
    bool ArgumentList();
    bool ParenthesizedValue();
    bool Literal();
    bool DefaultLiteral();
    bool StringLiteral();
    bool UnsignedIntegerLiteral();
    bool SignedIntegerLiteral();
    bool FloatLiteral();
    bool BooleanLiteral();
    bool DateLiteral();
    bool TimeLiteral();
    bool TimestampLiteral();
    bool IntervalLiteral();
    bool DateTimeField();
    bool BinaryLiteral();
    bool GuidLiteral();
    bool UnicodeLiteral();
    bool ScalarFunction();
    bool CaseBody();
    bool WhenClauseList();
    bool WhenClause();
    bool SimpleWhenClauseList();
    bool SimpleWhenClause();
    bool CaseResult();
    bool CastOperand();
    bool CoalesceArguments();
    bool SubstringTail();
    bool ExtractField();
    bool AggregateFunction();
    // Search conditions and predicates
    bool SearchCondition();
    bool BooleanTerm();
    bool BooleanFactor();
    bool BooleanPrimary();
    bool PredicateTail();
    bool ComparisonPredicate();
    bool ComparisonOperator();
    bool QuantifiedSubquery();
    bool BetweenPredicate();
    bool LikePredicate();
    bool SimilarPredicate();
    bool InPredicate();
    bool InValueList();
    bool MatchPredicate();
    bool IsPredicate();
    bool ExistsPredicate();
    bool UniquePredicate();
    bool ContainsPredicate();
    bool FullTextCondition();
    bool FullTextTerm();
    bool FullTextFactor();
    // Table, index, alias and assembly definition
    bool CreateStatement();
    bool CreateTable();
    bool TableBody();
    bool TableAsQuery();
    bool TableItem();
    bool ColumnDefinition();
    bool DefaultValue();
    bool TableConstraint();
    bool PrimaryKeyConstraint();
    bool UniqueConstraint();
    bool ForeignKeyConstraint();
    bool CheckConstraint();
    bool ColumnNameList();
    bool ReferencedColumns();
    bool ReferentialActions();
    bool ReferentialAction();
    bool CharacterSetClause();
    bool DataType();
    bool NumericType();
    bool FloatPrecision();
    bool NumericPrecision();
    bool StringType();
    bool CharacterType();
    bool NationalCharacterType();
    bool CharLength();
    bool LargeObjectLength();
    bool DateTimeType();
    bool BinaryType();
    bool ByteArraySize();
    bool CreateIndex();
    bool IndexColumn();
    bool CreateAlias();
    bool AliasPath();
    bool CreateAssembly();
    bool AlterStatement();
    bool AlterTable();
    bool TableAlteration();
    bool ColumnAlteration();
    bool WithBestFit();
    bool AlterAlias();
    bool AlterSystemPassword();
    bool DropStatement();
    bool DropRoutine();
    bool IfExists();
    // Routine, trigger and view definition
    bool CreateFunction();
    bool CreateProcedure();
    bool CreateTrigger();
    bool CreateView();
    bool ParameterMode();
    bool RoutineCharacteristics();
    bool RoutineCharacteristic();
    bool LanguageClause();
    bool DeterministicClause();
    bool SqlDataAccess();
    bool NullCallClause();
    bool FunctionBody();
    bool ProcedureBody();
    bool ExternalName();
    // Data manipulation, transactions and session statements
    bool InsertStatement();
    bool InsertSource();
    bool ValuesClause();
    bool InsertValueList();
    bool InsertValue();
    bool UpdateStatement();
    bool UpdateList();
    bool UpdateItem();
    bool DeleteStatement();
    bool AssertStatement();
    bool LogMessageStatement();
    bool StartTransactionStatement();
    bool CommitStatement();
    bool RollbackStatement();
    bool SetPasswordsStatement();
    bool PasswordList();
    bool UseStatement();
    bool EnableStatement();
    bool ExecuteImmediateStatement();
    // Procedural statements
    bool DeclareStatement();
    bool OpenStatement();
    bool FetchStatement();
    bool CloseStatement();
    bool SetStatement();
    bool ReturnStatement();
    bool LeaveStatement();
    bool IterateStatement();
    bool IfStatement();
    bool WhileStatement();
    bool RepeatStatement();
    bool CallStatement();
    bool RoutineCall();
    bool TryStatement();
    bool SignalStatement();
};

// "Invalid token: error at line %d pos %d" with the end line and end position of the last token of a
// failed scan, or at line 1 pos 1 when it produced none.
std::u16string SqlInvalidTokenMessage(const TTokenList& aTokens);
// "Syntax error at line %d pos %d: %s expected: %s" after a failed Parse: the start line and position of
// the farthest token reached, the expected tokens (preceded by "<builtin_function>, <stored_function>, "
// when they mention SUBSTRING) and that token's text.
std::u16string SqlSyntaxErrorMessage(const TkrSQLParser& aParser);

template <bool (TkrSQLParser::*... M)()>
bool TkrSQLParser::DispatchAlt() {
    static constexpr TProduction kRules[] = {M...};
    static const TFirstTokens* const kFirsts[] = {&FirstTokensOf<M>()...};
    static const TDispatchTable table = DescribeDispatch(kFirsts, kRules, static_cast<int32_t>(sizeof...(M)));
    return RunDispatch(table);
}

}  // namespace kr
