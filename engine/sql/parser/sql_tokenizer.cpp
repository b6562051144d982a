/*
 * Cuts UTF-16 text into tokens in one forward pass. Both Tokenize overloads end in Scan, which
 * resets the cursor, picks a rule from the character at StartPtr and lets a helper move CurPtr
 * over the lexeme; Lexeme then records the stretch between the two pointers. Rules that can fail
 * after moving save the cursor with PushPos and pass the outcome to PopPos, so a failed attempt
 * leaves the cursor where it began and Scan can try another rule or give up. An accepted lexeme
 * must move the cursor, or the loop would not end; only the one for a 0 is empty, and it returns.
 */
#include "engine/sql/parser/sql_tokenizer.h"

#include "engine/foundation/assertions.h"
#include "engine/sql/parser/sql_keywords.h"

namespace kr {

namespace {

constexpr bool IsDigit(char16_t aC) { return aC >= u'0' && aC <= u'9'; }
bool IsHexDigit(char16_t aC) {
    return IsDigit(aC) || (aC >= u'A' && aC <= u'F') || (aC >= u'a' && aC <= u'f');
}
constexpr bool IsLetter(char16_t aC) { return (aC >= u'A' && aC <= u'Z') || (aC >= u'a' && aC <= u'z'); }

// Characters that may begin and continue an identifier ('@' and the digits only continue one, '@' may
// also begin one).
constexpr bool IsIdentifierChar(char16_t aC) {
    // Everything from 0x7F up counts as a name character, including both halves of a surrogate
    // pair and 0xA0, which is not white space here.
    switch (aC) {
        case u'!':
        case u'#':
        case u'$':
        case u'\\':
        case u'^':
        case u'_':
        case u'`':
        case u'{':
        case u'}':
        case u'~':
            return true;
        default:
            return IsLetter(aC) || aC >= 0x7F;
    }
}
constexpr bool ContinuesIdentifier(char16_t aC) { return IsIdentifierChar(aC) || IsDigit(aC) || aC == u'@'; }

// ContinuesIdentifier of the characters below 0x80, looked up in place of tested one by one.
struct TIdentifierContinuation {
    bool Continues[0x80] = {};
    // Runs at compile time, so the predicates it calls have to stay constexpr.
    constexpr TIdentifierContinuation() {
        for (char16_t c = 0; c < 0x80; ++c) Continues[c] = ContinuesIdentifier(c);
    }
};
constexpr TIdentifierContinuation kIdentifierContinuation;

// The range test comes first and keeps the index inside the table. It may answer true from 0x80 up
// only because IsIdentifierChar does so too; narrowing that rule means changing this line as well.
bool ContinuesIdentifierFast(char16_t aC) { return aC >= 0x80 || kIdentifierContinuation.Continues[aC]; }

// Characters allowed between the double quotes of a quoted name.
bool IsQuotedNameChar(char16_t aC) {
    // The double quote, '<' and '>' are left out on purpose of the loops that use this: they stop
    // there and then test for the closing characters. A line feed and non-ASCII letters are not
    // accepted either, so a quoted name stays on one line.
    switch (aC) {
        case u' ':
        case u'!':
        case u'#':
        case u'$':
        case u'%':
        case u'&':
        case u'(':
        case u')':
        case u'+':
        case u'-':
        case u'.':
        case u':':
        case u'@':
        case u'[':
        case u'\\':
        case u']':
        case u'^':
        case u'_':
        case u'{':
        case u'}':
        case u'~':
            return true;
        default:
            return IsDigit(aC) || IsLetter(aC);
    }
}

// Has to accept the same four characters as the white space labels in Scan. A label missing here
// would make ScanWhiteSpace consume nothing, and Scan would meet the same character forever.
bool IsWhiteSpace(char16_t aC) { return aC == 9 || aC == 10 || aC == 13 || aC == 32; }

}  // namespace

// --- TBaseTokenizer ----------------------------------------------------------------------------------

void TBaseTokenizer::PushPos() {
    if (STP >= kPositionStackSize) krAssertionFailure(u"CocoaBaseW", __LINE__);
    PtrStack[STP] = CurPtr;
    LineStack[STP] = CurLine;
    PosStack[STP] = CurPos;
    ++STP;
}

// Every PushPos needs one PopPos on each way out. With aKeep the saved position is dropped and the
// cursor stays; without it pointer, line and position go back together, so they cannot disagree.
void TBaseTokenizer::PopPos(bool aKeep) {
    if (STP <= 0) krAssertionFailure(u"CocoaBaseW", __LINE__);
    --STP;
    if (!aKeep) {
        CurPtr = PtrStack[STP];
        CurLine = LineStack[STP];
        CurPos = PosStack[STP];
    }
}

// --- TkrSQLTokenizer ---------------------------------------------------------------------------------

bool TkrSQLTokenizer::Tokenize(const char16_t* aBuffer, std::size_t aSize, bool /*aIncludeComments*/,
                               bool aIncludeWhitespace, std::unique_ptr<TTokenList>& aTokens) {
    // Replaces the caller's list before scanning, so after a failed scan the pointer holds the
    // tokens found by this call and none from an earlier one.
    aTokens = std::make_unique<TTokenList>();
    return Tokenize(aBuffer, aSize, aIncludeWhitespace, *aTokens);
}

bool TkrSQLTokenizer::Tokenize(const char16_t* aBuffer, std::size_t aSize, bool aIncludeWhitespace,
                               TTokenList& aTokens) {
    try {
        return Scan(aBuffer, aSize, aTokens, aIncludeWhitespace);
    } catch (...) {
        return false;
    }
}

// The fLast fields are set even when nothing is recorded: in "a  " the two spaces are not added to
// the list, yet the end token covers them.
void TkrSQLTokenizer::Lexeme(TTokenList& aTokens, uint16_t aKind, bool aRecord) {
    fLastStart = StartPtr;
    fLastEnd = CurPtr;
    fLastLine = StartLine;
    fLastPos = StartPos;
    fLastEndLine = CurLine;
    fLastEndPos = CurPos;
    if (aRecord) aTokens.AddToken(StartPtr, CurPtr, StartLine, CurLine, StartPos, CurPos, aKind);
}

bool TkrSQLTokenizer::Scan(const char16_t* aBuffer, std::size_t aSize, TTokenList& aTokens,
                           bool aIncludeWhitespace) {
    StartPtr = CurPtr = fLastStart = fLastEnd = aBuffer;
    EndPtr = aBuffer + aSize;
    CurLine = CurPos = StartLine = StartPos = fLastLine = fLastPos = fLastEndLine = fLastEndPos = 1;
    STP = 0;
    // Points into the text of the previous scan, so it must not be compared with a cursor in this
    // one.
    fNoCommentEndFrom = nullptr;
    while (CurPtr < EndPtr) {
        StartPtr = CurPtr;
        StartLine = CurLine;
        StartPos = CurPos;
        const char16_t c = *CurPtr;
        switch (c) {
            case 0:
                // What follows the 0 is not looked at, so even a character that no rule accepts
                // does no harm there.
                Lexeme(aTokens, tkEof, true);
                return true;
            case 9:
            case 10:
            case 13:
            case 32:
                ScanWhiteSpace();
                Lexeme(aTokens, tkWhiteSpace, aIncludeWhitespace);
                continue;
            case u'"':
                // The temporary name goes first and restores the cursor when it fails. An
                // unfinished one such as "<t" then fails as a plain name too, since '<' is not
                // allowed there, and the whole scan ends.
                if (ScanQuotedTempName()) {
                    Lexeme(aTokens, tkQuotedTempName, true);
                } else if (ScanQuotedName()) {
                    Lexeme(aTokens, tkQuotedName, true);
                } else {
                    return false;
                }
                continue;
            case u'\'':
                if (!ScanCharacterString()) return false;
                Lexeme(aTokens, tkCharacterStringLiteral, true);
                continue;
            case u'[':
                if (!ScanBinaryString()) return false;
                Lexeme(aTokens, tkBracketedBinaryStringLiteral, true);
                continue;
            case u'0':
            case u'1':
            case u'2':
            case u'3':
            case u'4':
            case u'5':
            case u'6':
            case u'7':
            case u'8':
            case u'9': {
                while (IsDigit(CurChar())) AdvanceChar();
                // The point alone makes a float. In "1..2" the first token takes "1." and stops at
                // the second point, which then starts ".2"; in "12e" no digit follows the e, so 12
                // stays an integer and e becomes an identifier.
                bool isFloat = false;
                if (CurChar() == u'.') {
                    AdvanceChar();
                    while (IsDigit(CurChar())) AdvanceChar();
                    // The result does not matter here, as the number is a float already; the call
                    // only takes the exponent into the lexeme, as in "12.e3".
                    ScanExponent();
                    isFloat = true;
                } else {
                    isFloat = ScanExponent();
                }
                Lexeme(aTokens, isFloat ? tkFloatLiteral : tkUnsignedIntegerLiteral, true);
                continue;
            }
            case u'.':
                AdvanceChar();
                if (IsDigit(CurChar())) {
                    while (IsDigit(CurChar())) AdvanceChar();
                    ScanExponent();
                    Lexeme(aTokens, tkFloatLiteral, true);
                } else {
                    Lexeme(aTokens, tkDot, true);
                }
                continue;
            case u'-':
                if (PeekChar(1) == u'-') {
                    SkipChars(2);
                    ScanLineComment();
                    Lexeme(aTokens, tkComment2, aIncludeWhitespace);
                } else {
                    AdvanceChar();
                    Lexeme(aTokens, tkMinus, true);
                }
                continue;
            case u'/':
                if (PeekChar(1) == u'/') {
                    SkipChars(2);
                    ScanLineComment();
                    Lexeme(aTokens, tkComment1, aIncludeWhitespace);
                } else if (PeekChar(1) == u'*' && ScanBlockComment()) {
                    Lexeme(aTokens, tkComment3, aIncludeWhitespace);
                } else {
                    AdvanceChar();
                    Lexeme(aTokens, tkSlash, true);
                }
                continue;
            case u'%':
                AdvanceChar();
                // AcceptChar runs while the arguments are evaluated, before Lexeme reads CurPtr,
                // so the token covers both characters when the second one matches.
                Lexeme(aTokens, AcceptChar(u'%') ? tkPercentPercent : tkPercent, true);
                continue;
            case u':':
                AdvanceChar();
                Lexeme(aTokens, AcceptChar(u':') ? tkColonColon : tkColon, true);
                continue;
            case u'<':
                AdvanceChar();
                Lexeme(aTokens,
                       AcceptChar(u'=')   ? tkLessEqual
                       : AcceptChar(u'>') ? tkNotEqual
                                          : tkLess,
                       true);
                continue;
            case u'>':
                AdvanceChar();
                Lexeme(aTokens, AcceptChar(u'=') ? tkGreaterEqual : tkGreater, true);
                continue;
            case u'|':
                // A single bar is no token and fails the scan.
                if (PeekChar(1) != u'|') return false;
                SkipChars(2);
                Lexeme(aTokens, tkConcat, true);
                continue;
            case u'&':
            case u';':
            case u'?':
            case u'=':
            case u')':
            case u'(':
            case u'*':
            case u',':
            case u'+': {
                AdvanceChar();
                // Stands for '+', the one label of this group without a case below.
                uint16_t kind = tkPlus;
                switch (c) {
                    case u'&':
                        kind = tkAmpersand;
                        break;
                    case u';':
                        kind = tkSemicolon;
                        break;
                    case u'?':
                        kind = tkQuestion;
                        break;
                    case u'=':
                        kind = tkEqual;
                        break;
                    case u')':
                        kind = tkRParen;
                        break;
                    case u'(':
                        kind = tkLParen;
                        break;
                    case u'*':
                        kind = tkStar;
                        break;
                    case u',':
                        kind = tkComma;
                        break;
                    default:
                        break;
                }
                Lexeme(aTokens, kind, true);
                continue;
            }
            default:
                // Leaves only the switch; the characters that may begin a name are handled below
                // it.
                break;
        }
        // Names beginning with Z skip the lookup, so a keyword with that first letter would not be
        // recognised unless this condition changed too.
        if (c == u'#' || (IsLetter(c) && c != u'Z' && c != u'z')) {
            ScanIdentifier();
            const int kind = SqlKeywordKind(StartPtr, static_cast<std::size_t>(CurPtr - StartPtr));
            // The lookup answers 0 for a name that is no keyword. As 0 is also the kind of the end
            // token, it must not reach the list.
            Lexeme(aTokens, static_cast<uint16_t>(kind != 0 ? kind : tkIdentifier), true);
        } else if (IsIdentifierChar(c) || c == u'@') {
            ScanIdentifier();
            Lexeme(aTokens, tkIdentifier, true);
        } else {
            return false;  // control characters and ']'
        }
    }
    aTokens.AddToken(fLastStart, fLastEnd, fLastLine, fLastEndLine, fLastPos, fLastEndPos, tkEof);
    return true;
}

void TkrSQLTokenizer::ScanWhiteSpace() {
    while (CurPtr < EndPtr && IsWhiteSpace(*CurPtr)) AdvanceChar();
}

// Takes the character at the cursor unchecked; Scan has already decided that it may begin a name.
// That is how '@' can start one although IsIdentifierChar refuses it.
void TkrSQLTokenizer::ScanIdentifier() {
    // No character of a name is a line feed: the name stays on its line, and its length moves the
    // position at once.
    const char16_t* end = CurPtr + 1;
    while (end < EndPtr && ContinuesIdentifierFast(*end)) ++end;
    CurPos += static_cast<int32_t>(end - CurPtr);
    CurPtr = end;
}

bool TkrSQLTokenizer::ScanQuotedTempName() {
    if (PeekChar(1) != u'<') return false;
    PushPos();
    SkipChars(2);
    while (CurPtr < EndPtr && IsQuotedNameChar(*CurPtr)) AdvanceChar();
    // A '>' taken before a missing quote is given back by PopPos below.
    const bool ok = AcceptChar(u'>') && AcceptChar(u'"');
    PopPos(ok);
    return ok;
}

bool TkrSQLTokenizer::ScanQuotedName() {
    PushPos();
    AdvanceChar();
    while (CurPtr < EndPtr && IsQuotedNameChar(*CurPtr)) AdvanceChar();
    const bool ok = AcceptChar(u'"');
    PopPos(ok);
    return ok;
}

// In 'it''s' the quote after t has another behind it, so both are skipped and the string goes on;
// the last quote stands alone and closes it. The doubled quotes stay in the token text, and line
// feeds are allowed inside.
bool TkrSQLTokenizer::ScanCharacterString() {
    PushPos();
    AdvanceChar();
    for (;;) {
        if (CurPtr >= EndPtr) {
            PopPos(false);
            return false;
        }
        if (*CurPtr != u'\'') {
            AdvanceChar();
        } else if (PeekChar(1) == u'\'') {
            SkipChars(2);
        } else {
            AdvanceChar();
            PopPos(true);
            return true;
        }
    }
}

// Digits are taken in pairs, and at least one pair is needed: [0A1b] passes, [] leaves ok false,
// and [ABC] takes AB, then finds C where the bracket should be.
bool TkrSQLTokenizer::ScanBinaryString() {
    PushPos();
    AdvanceChar();
    bool ok = false;
    while (IsHexDigit(CurChar()) && IsHexDigit(PeekChar(1))) {
        SkipChars(2);
        ok = true;
    }
    ok = ok && AcceptChar(u']');
    PopPos(ok);
    return ok;
}

// Looks ahead without moving until a digit is certain, so a refusal needs no PushPos. For "E-3" at
// becomes 2, the skip lands on the 3, and the digit loop takes the rest.
bool TkrSQLTokenizer::ScanExponent() {
    const char16_t e = CurChar();
    if (e != u'E' && e != u'e') return false;
    std::ptrdiff_t at = 1;
    if (PeekChar(1) == u'+' || PeekChar(1) == u'-') at = 2;
    if (!IsDigit(PeekChar(at))) return false;
    SkipChars(static_cast<int>(at));
    while (IsDigit(CurChar())) AdvanceChar();
    return true;
}

bool TkrSQLTokenizer::ScanLineComment() {
    // Ends at a carriage return or a line feed, which belongs to the comment, or at the end of the text.
    while (CurPtr < EndPtr) {
        const char16_t c = *CurPtr;
        AdvanceChar();
        // The character was read before the cursor moved past it, so the terminator is inside the
        // comment. After a carriage return and line feed pair, the line feed starts a white space
        // lexeme.
        if (c == 13 || c == 10) break;
    }
    return true;
}

bool TkrSQLTokenizer::ScanBlockComment() {
    // Leaves before PushPos, so the position stack stays balanced.
    if (fNoCommentEndFrom != nullptr && CurPtr >= fNoCommentEndFrom) return false;
    PushPos();
    SkipChars(2);
    const char16_t* searchFrom = CurPtr;
    while (CurPtr < EndPtr) {
        if (*CurPtr == u'*' && PeekChar(1) == u'/') {
            SkipChars(2);
            PopPos(true);
            return true;
        }
        AdvanceChar();
    }
    // No "*/" behind searchFrom: later "/*" need not look again, which keeps the scan linear.
    fNoCommentEndFrom = searchFrom;
    PopPos(false);
    return false;
}

}  // namespace kr
