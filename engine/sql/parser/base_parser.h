#pragma once
// The base of backtracking parsers: the matching primitives a recognizer is made of, the list of choice
// codes it writes, the backtracking stack of 350 entries (token index, code position), and the
// expected-token bookkeeping from which syntax errors are worded.
//
// A recognizer writes one code per choice (alternative, option, repetition, list step) at CodePtr and
// advances it; a construct that fails puts TokenPtr and CodePtr back where it began, and later writes
// overwrite what the failed attempt left. After a successful parse the codes from 0 up to CodePtr are
// exactly the choices of the successful path, in the order a builder replays them.
//
// Expected tokens: a failed token test at the farthest token index reached so far records the kind
// expected there; tests that fail to the left of it change nothing. ExpectedTokensString words them.
//
// Errors: PushAlt on a full stack raises "Parse stack overflow" (Parse catches it and answers false);
// Mark on a full stack, and popping an empty stack, are assertion failures; GetExpectedToken outside the
// recorded entries raises "Invalid failed token index". The parser does not own the token list.
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/sql/parser/token_list.h"

namespace kr {

// The matching primitives are a few instructions each and run at every step of a recognizer.
#define KR_PARSER_INLINE [[gnu::always_inline]] inline

class TBaseParser {
  public:
    static constexpr int kStackSize = 350;
    static constexpr int kMaxExpectedTokens = 312;

    explicit TBaseParser(TTokenList* aTokens) : FTokens(aTokens) {}
    virtual ~TBaseParser() = default;
    TBaseParser(const TBaseParser&) = delete;
    TBaseParser& operator=(const TBaseParser&) = delete;

    // Runs the start production over the whole list; false when the text does not match (or nesting
    // overflowed the stack). The expected-token state stays readable either way.
    virtual bool Parse() = 0;
    // The display text of a token kind.
    virtual std::u16string TokenName(int aKind) const = 0;

    TTokenList* TokenList() const { return FTokens; }
    int32_t FailedTokenIndex() const { return FFailedTokenIndex; }
    int32_t ExpectedTokenCount() const { return FExpectedTokenCount; }
    int32_t GetExpectedToken(int32_t aIndex) const;
    const std::u16string& Source() const { return FSource; }
    void SetSource(std::u16string aSource) { FSource = std::move(aSource); }
    // The codes up to CodePtr: after a successful parse, the choices of the successful path.
    std::span<const int32_t> Codes() const { return {FCodes.data(), static_cast<std::size_t>(CodePtr)}; }

    // The names of the expected kinds, one-character names quoted, sorted and without duplicates
    // (letter case ignored), joined as "A, B, C or D"; empty when none was recorded.
    std::u16string ExpectedTokensString() const;
    // The same; also gives the name of the kind found where the last entry was recorded and the index of
    // the token at the most recent failed Expect.
    std::u16string ExpectedTokensString(std::u16string& aFoundToken, int32_t& aFoundTokenIndex) const;

    // --- Matching primitives (the recognizer's) ---
    // The kind of token aIndex; a kind no token reference matches when aIndex is past the list.
    KR_PARSER_INLINE uint16_t TokenKindAt(int32_t aIndex) const {
        if (static_cast<uint32_t>(aIndex) < FFirstPageCount) return FFirstPage[aIndex].TokenType2;
        return aIndex >= 0 && aIndex < FTokens->TokenCount() ? FTokens->GetTokenType(aIndex) : 0xFFFF;
    }
    KR_PARSER_INLINE bool Expect(int aKind) {
        const uint16_t found = TokenKindAt(TokenPtr);
        if (found == aKind) {
            ++TokenPtr;
            return true;
        }
        ActualTokenIndex = TokenPtr;
        AddExpected(aKind, found);
        return false;
    }
    // PushAlt; Expect of each of aKinds, none of which the current token (of kind aFound) is; PopRestore.
    template <class... K>
    KR_PARSER_INLINE void FailKinds(int aFound, K... aKinds) {
        if (STP >= kStackSize) RaiseStackOverflow();
        if (STP + 1 > StackPeak) StackPeak = STP + 1;
        ActualTokenIndex = TokenPtr;
        if (TokenPtr >= FFailedTokenIndex) (RecordExpected(TokenPtr, aKinds, aFound), ...);
    }
    // PushAlt(1); Expect(aKind); then Drop, or PopAlt(0): an optional token, without its stack entry.
    KR_PARSER_INLINE void OptionalToken(int aKind) {
        if (STP >= kStackSize) RaiseStackOverflow();
        if (STP + 1 > StackPeak) StackPeak = STP + 1;
        PutCode(Expect(aKind) ? 1 : 0);
    }
    KR_PARSER_INLINE bool AcceptRange(int aLo, int aHi) {
        const int found = TokenKindAt(TokenPtr);
        if (found < aLo || found > aHi) return false;
        ++TokenPtr;
        return true;
    }
    KR_PARSER_INLINE bool PutCode(int32_t aCode) {
        if (CodePtr >= FCodeLimit) GrowCodes();
        FCodes[static_cast<std::size_t>(CodePtr++)] = aCode;
        return true;
    }
    KR_PARSER_INLINE void PushAlt(int32_t aCode) {
        if (STP >= kStackSize) RaiseStackOverflow();
        Stack[STP++] = {TokenPtr, CodePtr};
        if (STP > StackPeak) StackPeak = STP;
        PutCode(aCode);
    }
    KR_PARSER_INLINE void NextAlt(int32_t aCode) {
        if (STP <= 0) RaiseStackEmpty();
        TokenPtr = Stack[STP - 1].TokenIndex;
        CodePtr = Stack[STP - 1].CodePos;
        PutCode(aCode);
    }
    KR_PARSER_INLINE void PopAlt(int32_t aCode) {
        PopRestore();
        PutCode(aCode);
    }
    KR_PARSER_INLINE void Mark() {
        if (STP >= kStackSize) RaiseStackFull();
        Stack[STP++] = {TokenPtr, CodePtr};
        if (STP > StackPeak) StackPeak = STP;
    }
    KR_PARSER_INLINE void PopRestore() {
        if (STP <= 0) RaiseStackEmpty();
        --STP;
        TokenPtr = Stack[STP].TokenIndex;
        CodePtr = Stack[STP].CodePos;
    }
    KR_PARSER_INLINE void Unmark(bool aKeep) {
        if (aKeep) {
            Drop();
        } else {
            PopRestore();
        }
    }
    // Drops the top entry: commits what was matched since it was pushed.
    KR_PARSER_INLINE void Drop() {
        if (STP <= 0) RaiseStackEmpty();
        --STP;
    }
    void AddExpected(int aKind, int aActual) { AddExpectedAt(TokenPtr, aKind, aActual); }
    // The same for a failure at token aIndex.
    void AddExpectedAt(int32_t aIndex, int aKind, int aActual) {
        if (aIndex >= FFailedTokenIndex) RecordExpected(aIndex, aKind, aActual);
    }
    // AddExpectedAt for each of aCount kinds in turn.
    void AddExpectedKinds(int32_t aIndex, const int32_t* aKinds, int32_t aCount, int aActual);

    // --- Builder side ---
    int32_t GetCode() { return FCodes[static_cast<std::size_t>(CodePtr++)]; }
    int32_t CurToken() const { return TokenPtr - 1; }
    PTokenRecord CurTokenPtr() const { return FTokens->TokenPtr(CurToken()); }
    int32_t CurTokenAsInt() const { return FTokens->TokenAsInt(CurToken()); }
    int64_t CurTokenAsInt64() const { return FTokens->TokenAsInt64(CurToken()); }
    std::u16string_view SourceExtract(int32_t aFirstToken, int32_t aLastToken) const {
        return FTokens->TokenStr(aFirstToken, aLastToken);
    }

    int32_t TokenPtr = 0;   // next token to match
    int32_t CodePtr = 0;    // position in the code list
    int32_t STP = 0;        // entries in use on the stack
    int32_t StackPeak = 0;  // the most entries in use since the parse began (or since a recognizer reset it)

  protected:
    // Clears the codes, positions and expected-token state for a new parse.
    void ResetForParse();
    // Until the next ResetForParse no failure is farther than the failures so far, so none is gathered
    // (for a recognition whose expected tokens are never asked for).
    void StopGatheringExpected() noexcept { FFailedTokenIndex = std::numeric_limits<int32_t>::max(); }

    TTokenList* FTokens;
    int32_t FFailedTokenIndex = -1;
    std::vector<int32_t> FCodes;  // its size is its capacity; entries beyond CodePtr are stale
    int32_t FCodeLimit = 0;       // FCodes' size: CodesResized keeps it so after FCodes changes size
    void CodesResized() noexcept { FCodeLimit = static_cast<int32_t>(FCodes.size()); }
    std::u16string FSource;
    int32_t ExpectedTokenList[kMaxExpectedTokens];  // entries below FExpectedTokenCount are set
    int32_t ActualToken = 0;
    int32_t ActualTokenIndex = 0;
    int32_t FExpectedTokenCount = 0;
    struct TStackEntry {
        int32_t TokenIndex;
        int32_t CodePos;
    };
    TStackEntry Stack[kStackSize];  // entries below STP are set
    // The records of the list's first page as ResetForParse found them, read by TokenKindAt without a
    // page lookup; tokens added later are found through the list.
    const TTokenRecord* FFirstPage = nullptr;
    uint32_t FFirstPageCount = 0;

  private:
    void RecordExpected(int32_t aIndex, int aKind, int aActual);
    void GrowCodes();
    [[noreturn]] static void RaiseStackOverflow();
    [[noreturn]] static void RaiseStackFull();
    [[noreturn]] static void RaiseStackEmpty();
};

}  // namespace kr
