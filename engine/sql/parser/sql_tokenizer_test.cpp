/*
 * Runs TkrSQLTokenizer over short texts, compares the kinds, texts and places of the tokens, and
 * checks the keyword lookup on its own. Tokenize does one scan and copies its list into plain
 * vectors; KindsOf builds on it for texts expected to succeed and drops the end token. The tests
 * share no state, since each scan makes its own tokenizer and list.
 */
#include "engine/sql/parser/sql_tokenizer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "engine/sql/parser/sql_keywords.h"
#include "engine/sql/parser/sql_parser.h"

namespace kr {
namespace {

// Kinds and Texts run parallel to the token list, one entry per token, the end token included. The
// texts are copies, while the list still refers to the scanned text, which has to live as long as
// the list is asked about it.
struct Scan {
    bool Ok = false;
    std::unique_ptr<TTokenList> Tokens;
    std::vector<int> Kinds;
    std::vector<std::u16string> Texts;
};

Scan Tokenize(std::u16string_view aText, bool aWhitespace = false) {
    Scan scan;
    TkrSQLTokenizer tokenizer;
    scan.Ok = tokenizer.Tokenize(aText.data(), aText.size(), false, aWhitespace, scan.Tokens);
    // Runs after a failed scan too, so the tests can look at the partial list.
    for (int32_t i = 0; i < scan.Tokens->TokenCount(); ++i) {
        scan.Kinds.push_back(scan.Tokens->GetTokenType(i));
        scan.Texts.emplace_back(scan.Tokens->TokenStr(i));
    }
    return scan;
}

// Kinds of a successful scan, the end token left out.
std::vector<int> KindsOf(std::u16string_view aText) {
    Scan scan = Tokenize(aText);
    EXPECT_TRUE(scan.Ok) << std::string(aText.begin(), aText.end());
    // The expectations above and below do not stop the function, which has to return a value; the
    // check keeps back() and pop_back() off an empty vector.
    if (!scan.Kinds.empty()) {
        EXPECT_EQ(scan.Kinds.back(), tkEof);
        scan.Kinds.pop_back();
    }
    return scan.Kinds;
}

TEST(SqlTokenizer, ScanTable) {
    struct Case {
        std::u16string Text;
        std::vector<int> Kinds;
    };
    // Each text is scanned without recording white space or comments, so the expected kinds list
    // only real tokens. Several rows pin where a lexeme ends: "selectx" is one identifier, not a
    // keyword with a rest, and "12abc" splits after the digits.
    const Case cases[] = {
        {u"select", {tkSELECT}},
        {u"Select", {tkSELECT}},
        {u"SELECT", {tkSELECT}},
        {u"zone", {tkIdentifier}},
        {u"Zebra", {tkIdentifier}},
        {u"#temp", {tkIdentifier}},
        {u"#opt", {tkHashOPT}},
        {u"top KEY x system_row#", {tkTOP, tkKEY, tkX, tkSYSTEM_ROW}},
        {u"selectx _select @a $b", {tkIdentifier, tkIdentifier, tkIdentifier, tkIdentifier}},
        {u"Größe", {tkIdentifier}},
        {u"SELEC\u00C9", {tkIdentifier}},  // differs from a keyword in a non-ASCII character
        {u"'it''s'", {tkCharacterStringLiteral}},
        {u"'a\nb' ''", {tkCharacterStringLiteral, tkCharacterStringLiteral}},
        {u"[0A1b]", {tkBracketedBinaryStringLiteral}},
        {u"12. .5 1e5 1.5E-3 12.e3",
         {tkFloatLiteral, tkFloatLiteral, tkFloatLiteral, tkFloatLiteral, tkFloatLiteral}},
        {u"1..2", {tkFloatLiteral, tkFloatLiteral}},
        {u".", {tkDot}},
        {u"12e", {tkUnsignedIntegerLiteral, tkIdentifier}},
        {u"12abc", {tkUnsignedIntegerLiteral, tkIdentifier}},
        {u"a||b", {tkIdentifier, tkConcat, tkIdentifier}},
        {u"\"x y\" \"<t>\" \"\"", {tkQuotedName, tkQuotedTempName, tkQuotedName}},
        {u"%% % :: : <= >= <> < > & / ; ? = ) ( * , + -",
         {tkPercentPercent, tkPercent, tkColonColon, tkColon, tkLessEqual, tkGreaterEqual, tkNotEqual,
          tkLess,           tkGreater, tkAmpersand,  tkSlash, tkSemicolon, tkQuestion,     tkEqual,
          tkRParen,         tkLParen,  tkStar,       tkComma, tkPlus,      tkMinus}},
        {u"a /* b /* c */ d", {tkIdentifier, tkIdentifier}},  // no nesting: the first */ ends it
        {u"/* note", {tkSlash, tkStar, tkIdentifier}},
        {u"a -- note\r\nb", {tkIdentifier, tkIdentifier}},
        {u"a -- note\nb", {tkIdentifier, tkIdentifier}},  // a line feed alone ends it too
        {u"a // note\rb", {tkIdentifier, tkIdentifier}},
        {u"a -- note", {tkIdentifier}},  // and so does the end of the text
    };
    for (const Case& c : cases)
        EXPECT_EQ(KindsOf(c.Text), c.Kinds) << std::string(c.Text.begin(), c.Text.end());

    // A 0 character ends the scan successfully, with an empty end token at the 0.
    const std::u16string withZero(u"a\0 ]]]", 6);
    Scan scan = Tokenize(withZero);
    ASSERT_TRUE(scan.Ok);
    EXPECT_EQ(scan.Kinds, (std::vector<int>{tkIdentifier, tkEof}));
    EXPECT_EQ(scan.Tokens->GetTokenBufferStart(1), withZero.data() + 1);
    EXPECT_EQ(scan.Texts[1], u"");
}

TEST(SqlTokenizer, LineCommentEndsAtLineFeedSoTheNextLineIsNotSwallowedOrNegated) {
    // With comments ended only by a carriage return, "a -- b" + LF + "FROM t" would scan as a - -b.
    EXPECT_EQ(KindsOf(u"SELECT a -- b\nFROM t"),
              (std::vector<int>{tkSELECT, tkIdentifier, tkFROM, tkIdentifier}));
    Scan scan = Tokenize(u"a -- b\r\nc", true);
    ASSERT_TRUE(scan.Ok);
    EXPECT_EQ(scan.Kinds,
              (std::vector<int>{tkIdentifier, tkWhiteSpace, tkComment2, tkWhiteSpace, tkIdentifier, tkEof}));
    // The line feed is missing here because it forms the white space token at index 3.
    EXPECT_EQ(scan.Texts[2], u"-- b\r");
}

TEST(SqlTokenizer, Failures) {
    // In turn: no digit pair, an odd digit, no closing quote, a single bar, a non-ASCII letter
    // inside double quotes (fine in a bare name), a stray bracket and a control character.
    const std::u16string failing[] = {u"[]", u"[ABC]", u"'abc", u"a | b", u"\"Größe\"", u"a ] b", u"a \x01"};
    for (const std::u16string& text : failing) {
        Scan scan = Tokenize(text);
        EXPECT_FALSE(scan.Ok) << std::string(text.begin(), text.end());
        for (int kind : scan.Kinds) EXPECT_NE(kind, tkEof);
    }
    // The partial list holds the tokens before the failing character.
    Scan scan = Tokenize(u"SELECT ]");
    EXPECT_EQ(scan.Kinds, std::vector<int>{tkSELECT});
    // SELECT fills positions 1 to 6 and the space 7, so the bracket is at 8. In the last text
    // below, the line feed restarts the count: space 1, bc 2 and 3, space 4, bar 5.
    EXPECT_EQ(SqlInvalidTokenMessage(*scan.Tokens), u"Invalid token: error at line 1 pos 8");
    EXPECT_EQ(SqlInvalidTokenMessage(*Tokenize(u"]").Tokens), u"Invalid token: error at line 1 pos 1");
    EXPECT_EQ(SqlInvalidTokenMessage(*Tokenize(u"a\n bc |").Tokens), u"Invalid token: error at line 2 pos 5");
}

TEST(SqlTokenizer, EndToken) {
    Scan empty = Tokenize(u"");
    ASSERT_TRUE(empty.Ok);
    ASSERT_EQ(empty.Kinds, std::vector<int>{tkEof});
    EXPECT_EQ(empty.Texts[0], u"");
    EXPECT_EQ(empty.Tokens->GetTokenStartLine(0), 1);
    EXPECT_EQ(empty.Tokens->GetTokenStartPos(0), 1);

    // The end token covers the last lexeme.
    Scan scan = Tokenize(u"SELECT a\nFROM");
    // SELECT, a, FROM and the end token, which repeats the extent of FROM. Asserted, because the
    // lines below index the fourth entry.
    ASSERT_EQ(scan.Kinds.size(), 4u);
    EXPECT_EQ(scan.Texts[3], u"FROM");
    EXPECT_EQ(scan.Tokens->GetTokenStartLine(3), 2);
    EXPECT_EQ(scan.Tokens->GetTokenStartPos(3), 1);
    EXPECT_EQ(Tokenize(u"a  ").Texts.back(), u"  ");
}

TEST(SqlTokenizer, KeywordTable) {
    EXPECT_EQ(SqlTokenName(tkEof), u"<eof>");
    EXPECT_EQ(SqlTokenName(tkIdentifier), u"<identifier>");
    EXPECT_EQ(SqlTokenName(tkConcat), u"||");
    // The kinds are written as numbers from here on, so a word inserted into or moved within the
    // table shows up as a failure.
    EXPECT_EQ(SqlTokenName(34), u"COUNT");
    EXPECT_EQ(SqlTokenName(220), u"SELECT");
    EXPECT_EQ(SqlTokenName(240), u"SECOND");
    EXPECT_EQ(SqlTokenName(241), u"#B");
    EXPECT_EQ(SqlTokenName(245), u"#OPT");
    EXPECT_EQ(SqlTokenName(331), u"TOP");
    EXPECT_EQ(SqlTokenName(341), u"X");
    EXPECT_EQ(SqlTokenName(342), u"");
    // Every keyword is found under its own kind, in any ASCII case.
    for (int kind = krSqlFirstReservedWord; kind < krSqlTokenKindCount; ++kind) {
        std::u16string word(SqlTokenName(kind));
        EXPECT_EQ(SqlKeywordKind(word.data(), word.size()), kind);
        // Adding 32 turns 'A' (65) into 'a' (97). Other characters such as '#' and '_' stay as
        // they are, so "#OPT" becomes "#opt".
        for (char16_t& c : word)
            if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
        EXPECT_EQ(SqlKeywordKind(word.data(), word.size()), kind);
    }
    EXPECT_TRUE(IsReservedKeyword(u"select"));
    EXPECT_FALSE(IsReservedKeyword(u"Description"));
    EXPECT_FALSE(IsReservedKeyword(u"sel"));
    EXPECT_FALSE(IsReservedKeyword(u"selects"));
    // The lookup reads only the given characters.
    const std::u16string text = u"SELECTED";
    // Six of the eight characters are passed. Scan relies on this, as it hands over a pointer into
    // the middle of the text with nothing marking the end of the word.
    EXPECT_EQ(SqlKeywordKind(text.data(), 6), tkSELECT);
}

TEST(SqlTokenizer, HostileTextsScanInLinearTime) {
    // Unterminated block comments everywhere: each would otherwise search the rest of the text again.
    std::u16string text;
    // Each round adds a slash, a star and an identifier, so 200000 rounds give 600000 tokens, and
    // the end token makes 600001.
    for (int i = 0; i < 200000; ++i) text += u"/*a";
    const auto started = std::chrono::steady_clock::now();
    Scan scan = Tokenize(text);
    EXPECT_TRUE(scan.Ok);
    EXPECT_EQ(scan.Tokens->TokenCount(), 600001);
    // Without fNoCommentEndFrom the 200000 searches would cover about 300000 characters each on
    // average, some 60 billion steps; the limit is wide enough for a slow machine yet far below
    // that.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

}  // namespace
}  // namespace kr
