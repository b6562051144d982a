#pragma once
// The SQL scanner: turns the UTF-16 text of one statement or script into a token list with the kinds of
// sql_keywords.h. Identifiers that begin with '#' or a letter A to Y are looked up in the keyword table
// (ASCII letters in any case); the text is only read, never written.
//
// Lexical rules in short: white space is tab, line feed, carriage return and space; strings are in single
// quotes with doubled quotes inside; names in double quotes ("<...>" inside them is a temporary name);
// binary strings are pairs of hexadecimal digits in square brackets; "12.", ".5", "1e5" are floats and
// "1..2" is 1. followed by .2; "--" and "//" comments end at a carriage return, a line feed or the end of
// the text; "/*" comments end at the first "*/" and do not nest (an unterminated one is scanned as
// ordinary tokens). A 0 character ends the scan successfully. A successful scan ends with a kind-0 token
// whose extent is that of the last lexeme (the last token, or the white space or comment after it).
//
// Tokenize answers false at a character no rule accepts, or when memory runs out; the list then holds
// the tokens before it and no kind-0 token. Scanning is one pass: its time is linear in the text.
#include "engine/sql/parser/base_tokenizer.h"

namespace kr {

class TkrSQLTokenizer final : public TBaseTokenizer {
  public:
    // aIncludeWhitespace also records white space (kind 11) and comments (kinds 8 to 10);
    // aIncludeComments is accepted and not consulted.
    bool Tokenize(const char16_t* aBuffer, std::size_t aSize, bool aIncludeComments, bool aIncludeWhitespace,
                  std::unique_ptr<TTokenList>& aTokens) override;
    // The same into aTokens, a list of the caller's that has no tokens yet.
    bool Tokenize(const char16_t* aBuffer, std::size_t aSize, bool aIncludeWhitespace, TTokenList& aTokens);

  private:
    bool Scan(const char16_t* aBuffer, std::size_t aSize, TTokenList& aTokens, bool aIncludeWhitespace);
    // Ends a lexeme at the cursor: remembers it for the end token and adds it when aRecord.
    void Lexeme(TTokenList& aTokens, uint16_t aKind, bool aRecord);
    void ScanWhiteSpace();
    void ScanIdentifier();
    bool ScanQuotedTempName();
    bool ScanQuotedName();
    bool ScanCharacterString();
    bool ScanBinaryString();
    bool ScanExponent();
    bool ScanLineComment();   // after the two opening characters were seen
    bool ScanBlockComment();  // the same

    // Set when a search for "*/" from this point failed: none lies behind it.
    const char16_t* fNoCommentEndFrom = nullptr;
    // The last lexeme (token, white space or comment) scanned, for the end token.
    const char16_t* fLastStart = nullptr;
    const char16_t* fLastEnd = nullptr;
    int32_t fLastLine = 1;
    int32_t fLastPos = 1;
    int32_t fLastEndLine = 1;
    int32_t fLastEndPos = 1;
};

}  // namespace kr
