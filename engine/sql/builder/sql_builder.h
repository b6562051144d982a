#pragma once
// The compile pass: one SQL text becomes one compiled block (TkrSqlBlock) in three steps - scan the text
// into tokens, recognize them (the recognizer records a choice code at every decision of the grammar),
// then replay the grammar over the same tokens and codes and create the nodes. krCompileSql is the entry;
// it answers the block together with the text and tokens its nodes point into, or raises
// EkrInternalSQLException with "Invalid token: error at line %d pos %d" or "Syntax error at line %d pos
// %d: %s expected: %s" (the expected tokens preceded by "<builtin_function>, <stored_function>, " when
// they mention SUBSTRING). A text that contains a construct whose nodes no rule builds yet is refused as
// a whole with "Statement not supported yet: <kind> at line %d, pos %d" (or "Construct not supported yet:
// ..."), never returned as a partial tree; so is any error a rule raises.
//
// Replaying: a rule mirrors its production element by element, as the recognizer's combinators wrote
// the codes (engine/sql/parser/grammar_combinators.h):
//   token            Skip() (or Take() when the node keeps the token)
//   Alt(A, B, ...)   Alt() answers the number of the alternative taken, from 0
//   Opt(A)           Opt() answers whether A is present
//   Rep(A), Rep1(A)  while (RepNext()) build A
//   List(A, S)       List(build A) - separator tokens are skipped; OptList(build A) when it may be empty
//   production       its builder: a rule of the table, or one of the builder's own operations below
// A rule must consume exactly the tokens and codes of its production: a rule that reads past the
// recorded codes is an internal assertion.
//
// Adding rules (other folders): write the node classes, then one file per node family in this folder,
// builder/build_<family>.cpp, defining
//     void krRegister<Family>Rules(TkrSqlBuilderRules& aRules)
// which enters each rule with SetStatementRule (keyed by the statement kind, the alternative of the
// grammar's Statement) or SetProductionRule (keyed by the production; append new productions to
// TkrSqlProduction). Then add the line KR_SQL_RULE_FAMILY(<Family>) to sql_builder_families.h. A
// statement rule is called after the statement's kind was read, with the first token of the statement
// next; it creates its node under aParent and answers it. Entering a rule for a kind that already has
// one is an internal assertion.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "engine/sql/parser/token_list.h"
#include "engine/sql/tree/sql_block.h"

namespace kr {

class TkrSQLParser;
class TkrSqlBuilder;

// The statement kinds: the alternatives of the grammar's Statement, in its order.
enum class TkrSqlStatementKind : uint8_t {
    Insert,
    Update,
    Delete,
    LogMessage,
    Create,
    Drop,
    Alter,
    Assert,
    Query,
    Return,
    Declare,
    Set,
    Leave,
    Iterate,
    If,
    While,
    Repeat,
    Call,
    RoutineCall,
    StartTransaction,
    Commit,
    Rollback,
    Try,
    Signal,
    SetPasswords,
    Use,
    Compound,
    ExecuteImmediate,
    Open,
    Fetch,
    Close,
    Enable,
    Count
};
// The kind as the refusal names it ("INSERT", "SET PASSWORDS", "BEGIN ... END").
std::u16string_view SqlStatementKindName(TkrSqlStatementKind aKind);

// Productions below the statement level whose builders other folders provide. Each is called with the
// production's first token next and answers its node (created under aParent).
enum class TkrSqlProduction : uint8_t {
    ValueExpression,
    SearchCondition,
    QueryExpression,
    ParenthesizedQuery,
    NameReference,  // a TkrSqlFieldRef
    SelectBlock,    // a TkrSqlSELECT
    Count
};
// The production as the refusal names it ("value expression").
std::u16string_view SqlProductionName(TkrSqlProduction aProduction);

using TkrSqlStatementRule = std::unique_ptr<TkrSqlRootNode> (*)(TkrSqlBuilder& aBuilder, TkrSqlNode* aParent);
using TkrSqlProductionRule = std::unique_ptr<TkrSqlNode> (*)(TkrSqlBuilder& aBuilder, TkrSqlNode* aParent);

// The rule table: filled once, on first use, by the families of sql_builder_families.h; read-only after.
class TkrSqlBuilderRules {
  public:
    void SetStatementRule(TkrSqlStatementKind aKind, TkrSqlStatementRule aRule);
    void SetProductionRule(TkrSqlProduction aProduction, TkrSqlProductionRule aRule);
    // Puts aRule in place of the kind's rule, for tests that build probe nodes in a statement's syntax.
    void ReplaceStatementRule(TkrSqlStatementKind aKind, TkrSqlStatementRule aRule) {
        fStatements[static_cast<std::size_t>(aKind)] = aRule;
    }
    TkrSqlStatementRule StatementRule(TkrSqlStatementKind aKind) const noexcept {
        return fStatements[static_cast<std::size_t>(aKind)];
    }
    TkrSqlProductionRule ProductionRule(TkrSqlProduction aProduction) const noexcept {
        return fProductions[static_cast<std::size_t>(aProduction)];
    }
    // The table of the process.
    static const TkrSqlBuilderRules& Get();

  private:
    TkrSqlStatementRule fStatements[static_cast<std::size_t>(TkrSqlStatementKind::Count)] = {};
    TkrSqlProductionRule fProductions[static_cast<std::size_t>(TkrSqlProduction::Count)] = {};
};

// One compiled text: the text, its tokens and the block whose nodes point into them. Freed in that
// order's reverse (the block first). The characters of the text follow the object in its own allocation
// (one allocation for both); only krCompileSql makes one.
class TkrSqlCompiledText {
  public:
    ~TkrSqlCompiledText();
    TkrSqlCompiledText(const TkrSqlCompiledText&) = delete;
    TkrSqlCompiledText& operator=(const TkrSqlCompiledText&) = delete;
    static void operator delete(void* aP) noexcept;

    std::u16string_view Source() const noexcept { return fSource; }
    TTokenList& Tokens() const noexcept { return fTokens; }
    TkrSqlBlock& Block() const noexcept { return *fBlock; }
    // Whether the compilation built a DECLARE statement anywhere in the tree: only then can
    // krCollectSqlLocals find locals in it before the tree is simplified.
    bool DeclaresLocals() const noexcept { return fDeclaresLocals; }

  private:
    friend std::unique_ptr<TkrSqlCompiledText> krCompileSql(std::u16string_view aText);
    // The room for a text of that many characters and a closing zero behind the object.
    struct SourceRoom {
        std::size_t fLength;
    };
    // aSource is copied behind the object, made with the room for it.
    explicit TkrSqlCompiledText(std::u16string_view aSource);
    static void* operator new(std::size_t aSize, SourceRoom aRoom);
    static void operator delete(void* aP, SourceRoom aRoom) noexcept;  // the constructor failed
    const std::u16string_view fSource;
    mutable TTokenList fTokens;  // outlives the block, whose nodes keep pointers to its records
    TkrSqlNodeArena* fArena;     // the memory of the nodes the compilation made, held until the block went
    std::unique_ptr<TkrSqlBlock> fBlock;
    bool fDeclaresLocals = false;
};

// Scans, recognizes and builds aText (errors: see the top of this file).
std::unique_ptr<TkrSqlCompiledText> krCompileSql(std::u16string_view aText);

// The replay over one recognized token list. Rules receive it; its operations consume tokens and codes.
class TkrSqlBuilder {
  public:
    TkrSqlBuilder(const TkrSQLParser& aParser, const TkrSqlBuilderRules& aRules);
    TkrSqlBuilder(const TkrSqlBuilder&) = delete;
    TkrSqlBuilder& operator=(const TkrSqlBuilder&) = delete;

    // SqlBlock: the whole text.
    std::unique_ptr<TkrSqlBlock> CompileBlock();

    // --- Replay primitives ------------------------------------------------------------------------------
    int32_t Code() {
        if (fCodePtr >= fCodeCount) RaiseCodesOverrun();
        return fCodes[fCodePtr++];
    }
    int32_t Alt() { return Code(); }
    bool Opt() { return Code() != 0; }
    bool RepNext() { return Code() != 0; }
    // List(A, S) with single-token separators: aItem once per element.
    template <class F>
    void List(F&& aItem, int32_t aSeparatorTokens = 1) {
        ExpectCode(1);
        aItem();
        ListTail(aItem, aSeparatorTokens);
    }
    // OptList(A, S): nothing when it matched no element.
    template <class F>
    void OptList(F&& aItem, int32_t aSeparatorTokens = 1) {
        if (Code() == 0) return;
        aItem();
        ListTail(aItem, aSeparatorTokens);
    }
    // Consumes tokens that produce no node.
    void Skip(int32_t aCount = 1);
    // Consumes one token and answers its record (the current token).
    PTokenRecord Take();
    // The record of the token to be consumed next.
    PTokenRecord NextToken() const;
    int32_t TokenPtr() const noexcept { return fTokenPtr; }
    const TTokenList& Tokens() const noexcept { return *fTokens; }
    // " at line %d, pos %d" of a token record.
    static std::u16string Location(PTokenRecord aToken);
    // An unsigned integer token as a number of at most aMax: "Value out of range at line %d, pos %d" above.
    static uint64_t UnsignedValue(PTokenRecord aToken, uint64_t aMax);

    // --- Productions of the builder ---------------------------------------------------------------------
    // Name: an identifier, non-reserved word, quoted name or quoted temporary name; its record.
    PTokenRecord Name();
    // UnquotedName: an identifier or non-reserved word.
    PTokenRecord UnquotedName() { return Take(); }
    // SwitchState: "+" true, "-" false.
    bool SwitchState();
    // Statement: the node of the statement's kind, created under aParent.
    std::unique_ptr<TkrSqlRootNode> Statement(TkrSqlNode* aParent);
    // SwitchedStatement: per-statement switches, then the statement with them applied.
    std::unique_ptr<TkrSqlRootNode> SwitchedStatement(TkrSqlNode* aParent);
    // StatementList: a statement block under aParent with every statement (each followed by ";").
    std::unique_ptr<TkrSqlStatementBlock> StatementList(TkrSqlNode* aParent);
    // Fills aBlock with the statements of a StatementList.
    void FillStatementList(TkrSqlStatementBlock& aBlock);
    // RoutineStatement: a compound statement, or a single statement in a statement block of its own.
    std::unique_ptr<TkrSqlStatementBlock> RoutineStatement(TkrSqlNode* aParent);
    // A production of the rule table.
    std::unique_ptr<TkrSqlNode> Build(TkrSqlProduction aProduction, TkrSqlNode* aParent);
    // The compiled block being built (nullptr before CompileBlock created it).
    TkrSqlBlock* Block() const noexcept { return fBlock; }
    // The column references of the form T.* built so far (each one counted as it is built).
    void CountWildcard() noexcept { ++fWildcards; }
    int32_t Wildcards() const noexcept { return fWildcards; }
    // The DECLARE statements built so far: a text without one has no locals to collect.
    void CountLocalDeclaration() noexcept { ++fLocalDeclarations; }
    int32_t LocalDeclarations() const noexcept { return fLocalDeclarations; }

  private:
    void ExpectCode(int32_t aCode) {
        if (Code() != aCode) RaiseUnexpectedCode();
    }
    // The replay read past the parser's codes, or met a code its production cannot have written.
    [[noreturn]] static void RaiseCodesOverrun();
    [[noreturn]] static void RaiseUnexpectedCode();
    template <class F>
    void ListTail(F& aItem, int32_t aSeparatorTokens) {
        while (Code() == 2) {
            Skip(aSeparatorTokens);
            ExpectCode(1);
            aItem();
        }
        ExpectCode(0);
    }
    void BlockSwitch(TkrSqlBlock& aBlock, std::vector<std::pair<std::u16string, bool>>& aFeatures);

    const TTokenList* fTokens;
    const int32_t* fCodes;
    int32_t fCodeCount;
    int32_t fCodePtr = 0;
    int32_t fTokenPtr = 0;
    int32_t fLocalDeclarations = 0;
    const TkrSqlBuilderRules& fRules;
    TkrSqlBlock* fBlock = nullptr;
    int32_t fWildcards = 0;
};

}  // namespace kr
