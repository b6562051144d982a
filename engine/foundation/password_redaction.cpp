/*
 * Splits an SQL text into tokens, marks the literals that follow the password keywords, then
 * copies the text with those literals masked. While copying it builds a second text without the
 * masked literals and the keywords already dealt with; if that one still mentions a password, the
 * whole result is replaced. The scan keeps keywords inside literals and quoted names from being
 * matched, whereas the final check looks into them.
 */
#include "engine/foundation/password_redaction.h"

#include <cstddef>
#include <vector>

namespace kr {

namespace {

char16_t AsciiLower(char16_t c) noexcept {
    return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c;
}

// aLowerWord must already be in lower case, as only aText is folded.
bool SameAscii(std::u16string_view aText, std::u16string_view aLowerWord) noexcept {
    if (aText.size() != aLowerWord.size()) return false;
    for (std::size_t i = 0; i < aText.size(); ++i)
        if (AsciiLower(aText[i]) != aLowerWord[i]) return false;
    return true;
}

bool ContainsAscii(std::u16string_view aText, std::u16string_view aLowerWord) noexcept {
    if (aLowerWord.size() > aText.size()) return false;
    for (std::size_t i = 0; i + aLowerWord.size() <= aText.size(); ++i)
        if (SameAscii(aText.substr(i, aLowerWord.size()), aLowerWord)) return true;
    return false;
}

// Characters above 0x7F and $, #, @ and _ belong to a word, so an underscore before PASSWORDS
// makes a different word, not the keyword.
bool IsWordChar(char16_t c) noexcept {
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'_' ||
           c == u'$' || c == u'#' || c == u'@' || c > 0x7F;
}

enum class TokenKind { Word, Literal, Quoted, Other };

// Offsets into the scanned text, quotes included, so End - Start of 'a''b' is 6.
struct Token {
    TokenKind Kind;
    std::size_t Start;
    std::size_t End;  // one past the last character
};

// Words, string literals ('...' with '' inside), quoted names ("..." with "" inside) and single other
// characters; blanks between them are skipped. An unterminated quote runs to the end of the text.
std::vector<Token> Scan(std::u16string_view aText) {
    std::vector<Token> tokens;
    std::size_t i = 0;
    while (i < aText.size()) {
        const char16_t c = aText[i];
        if (c == u' ' || c == u'\t' || c == u'\r' || c == u'\n') {
            ++i;
        } else if (c == u'\'' || c == u'"') {
            std::size_t j = i + 1;
            while (j < aText.size()) {
                if (aText[j] == c) {
                    // A doubled quote stands for one quote character inside the literal, so the
                    // token goes on: 'a''b' is one token and is masked as a whole.
                    if (j + 1 < aText.size() && aText[j + 1] == c) {
                        j += 2;
                        continue;
                    }
                    ++j;
                    break;
                }
                ++j;
            }
            if (j > aText.size()) j = aText.size();
            tokens.push_back({c == u'\'' ? TokenKind::Literal : TokenKind::Quoted, i, j});
            i = j;
        } else if (IsWordChar(c)) {
            std::size_t j = i + 1;
            while (j < aText.size() && IsWordChar(aText[j])) ++j;
            tokens.push_back({TokenKind::Word, i, j});
            i = j;
        } else {
            tokens.push_back({TokenKind::Other, i, i + 1});
            ++i;
        }
    }
    return tokens;
}

}  // namespace

bool krMentionsPassword(std::u16string_view aText) noexcept {
    return ContainsAscii(aText, u"password") || ContainsAscii(aText, u"passwd") ||
           ContainsAscii(aText, u"pwd");
}

std::u16string krRedactPasswords(std::u16string_view aText) {
    const std::vector<Token> tokens = Scan(aText);
    auto isWord = [&](std::size_t aIndex, std::u16string_view aLowerWord) {
        // An index past the last token answers false, so the look-ahead to t + 1 and t + 2 needs
        // no bounds checks.
        return aIndex < tokens.size() && tokens[aIndex].Kind == TokenKind::Word &&
               SameAscii(aText.substr(tokens[aIndex].Start, tokens[aIndex].End - tokens[aIndex].Start),
                         aLowerWord);
    };
    auto isLiteral = [&](std::size_t aIndex) {
        return aIndex < tokens.size() && tokens[aIndex].Kind == TokenKind::Literal;
    };
    auto isComma = [&](std::size_t aIndex) {
        return aIndex < tokens.size() && tokens[aIndex].Kind == TokenKind::Other &&
               aText[tokens[aIndex].Start] == u',';
    };

    // What is masked (literals) and which keywords were dealt with (left out of the final check).
    std::vector<bool> masked(tokens.size(), false);
    std::vector<bool> handled(tokens.size(), false);
    for (std::size_t t = 0; t < tokens.size(); ++t) {
        if (isWord(t, u"passwords")) {
            // The keyword itself contains password; unless it is left out of the final check, a
            // SET PASSWORDS statement would be redacted whole.
            handled[t] = true;
            std::size_t next = t + 1;
            if (isWord(next, u"add") || isWord(next, u"remove")) ++next;
            // For PASSWORDS ADD 'a', 'b' next goes from the first literal over the comma to the
            // second; the list ends where no comma or no literal follows.
            while (isLiteral(next)) {
                masked[next] = true;
                if (!isComma(next + 1)) break;
                next += 2;
            }
        } else if (isWord(t, u"systempassword") && isWord(t + 1, u"to")) {
            handled[t] = true;
            if (isLiteral(t + 2)) masked[t + 2] = true;
        } else if (isWord(t, u"encrypt") && isWord(t + 1, u"with")) {
            if (isLiteral(t + 2)) masked[t + 2] = true;
        }
    }

    std::u16string out;
    std::u16string rest;  // the text without the masked literals and the handled keywords
    out.reserve(aText.size());
    std::size_t copied = 0;
    for (std::size_t t = 0; t < tokens.size(); ++t) {
        if (!masked[t] && !handled[t]) continue;
        const std::u16string_view before = aText.substr(copied, tokens[t].Start - copied);
        out += before;
        rest += before;
        if (masked[t]) {
            out += krMaskedLiteral;
        } else {
            out += aText.substr(tokens[t].Start, tokens[t].End - tokens[t].Start);
            // A blank takes the keyword's place, so the text on its two sides is not joined.
            rest += u' ';
        }
        copied = tokens[t].End;
    }
    out += aText.substr(copied);
    rest += aText.substr(copied);
    // With SET PASSWORDS 'a'; SELECT 'password' the rest still holds the second literal, so the
    // partly masked text in out is discarded.
    if (krMentionsPassword(rest)) return std::u16string(krRedactedText);
    return out;
}

}  // namespace kr
