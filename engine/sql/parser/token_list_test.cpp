#include "engine/sql/parser/token_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>

#include "engine/sql/parser/sql_keywords.h"
#include "engine/sql/parser/sql_tokenizer.h"
#include "engine/sql/parser/ternary_tree.h"
#include "platform/text.h"

namespace kr {
namespace {

std::unique_ptr<TTokenList> Tokens(std::u16string_view aText) {
    std::unique_ptr<TTokenList> tokens;
    TkrSQLTokenizer tokenizer;
    EXPECT_TRUE(tokenizer.Tokenize(aText.data(), aText.size(), false, false, tokens));
    return tokens;
}

TEST(TokenList, RecordsArePacked14BytesOnAlignedPages) {
    static_assert(sizeof(TTokenRecord) == 14);
    std::u16string text;
    for (int i = 0; i < 2 * krTokensPerPage + 10; ++i) text += u"a\n";
    auto tokens = Tokens(text);
    ASSERT_EQ(tokens->TokenCount(), 2 * krTokensPerPage + 11);
    PTokenPage root = tokens->Root();
    EXPECT_EQ(reinterpret_cast<uintptr_t>(root) & 0xFFFF, 0u);
    EXPECT_EQ(root->TokenCount, krTokensPerPage);
    // Token 4679 is the first record of the second page, at the page's own line and position.
    PTokenRecord first = tokens->TokenPtr(krTokensPerPage);
    EXPECT_EQ(TokenRecPage(first), root->Next);
    EXPECT_EQ(first, &root->Next->Tokens[0]);
    EXPECT_EQ(root->Next->StartLineFirst, krTokensPerPage + 1);
    EXPECT_EQ(root->Next->StartPosFirst, 1);
    EXPECT_EQ(TokenRecStartLine(first), krTokensPerPage + 1);
    EXPECT_EQ(TokenRecStartLine(tokens->TokenPtr(krTokensPerPage + 3)), krTokensPerPage + 4);
    EXPECT_EQ(TokenRecPage(tokens->TokenPtr(krTokensPerPage - 1)), root);
    // Jumps back and forth across pages find the right records.
    for (int32_t i :
         {2 * krTokensPerPage + 5, 3, krTokensPerPage + 7, 2 * krTokensPerPage, krTokensPerPage - 1})
        EXPECT_EQ(tokens->GetTokenStartLine(i), i + 1) << i;
    EXPECT_THROW(tokens->TokenPtr(3 * krTokensPerPage), EParserError);
    EXPECT_THROW(tokens->TokenPtr(-1), EParserError);
}

TEST(TokenList, LinesAndPositions) {
    // Leading blanks: later tokens of the first line keep their true positions.
    auto tokens = Tokens(u"  SELECT a");
    EXPECT_EQ(tokens->GetTokenStartPos(0), 3);
    EXPECT_EQ(tokens->GetTokenStartPos(1), 10);
    EXPECT_EQ(tokens->GetTokenEndPos(0), 3 + 6 + 1);
    EXPECT_EQ(TokenRecLocation(tokens->TokenPtr(1)), u" at line 1, pos 10");

    // A string over two lines ends one line below its start; a carriage return is an ordinary character.
    tokens = Tokens(u"x 'ab\ncd'\r\n  y");
    EXPECT_EQ(tokens->GetTokenStartLine(1), 1);
    EXPECT_EQ(tokens->GetTokenEndLine(1), 2);
    EXPECT_EQ(tokens->GetTokenStartLine(2), 3);
    EXPECT_EQ(tokens->GetTokenStartPos(2), 3);

    EXPECT_EQ(tokens->TokenIndexFromLineAndPos(1, 1), 0);
    EXPECT_EQ(tokens->TokenIndexFromLineAndPos(1, 4), 1);
    EXPECT_EQ(tokens->TokenIndexFromLineAndPos(2, 2), 1);
    EXPECT_EQ(tokens->TokenIndexFromLineAndPos(3, 3), 2);
    EXPECT_EQ(tokens->TokenIndexFromLineAndPos(2, 4), -1);  // the carriage return after the string
    EXPECT_EQ(tokens->TokenIndexFromLineAndPos(1, 2), -1);  // the blank between x and the string
}

// Line and position of every token, over two pages of tokens with strings and comments across lines,
// against a count from the start of the text.
TEST(TokenList, LinesAndPositionsMatchTheText) {
    std::u16string text;
    for (int i = 0; text.size() < 40000; ++i)
        text += (i % 3 == 0) ? u"a 'x\ny' " : (i % 3 == 1 ? u"/* c\n\n */ b\r\n" : u"  cc\n");
    auto tokens = Tokens(text);
    ASSERT_GT(tokens->TokenCount(), krTokensPerPage);
    for (int32_t i = 0; i < tokens->TokenCount(); ++i) {
        const char16_t* start = tokens->GetTokenBufferStart(i);
        const char16_t* end = tokens->GetTokenBufferEnd(i);
        const auto offset = start - text.data();
        const auto feed = std::u16string_view(text.data(), static_cast<size_t>(offset)).rfind(u'\n');
        const int32_t line =
            1 + static_cast<int32_t>(std::count(static_cast<const char16_t*>(text.data()), start, u'\n'));
        const int32_t pos =
            static_cast<int32_t>(feed == std::u16string_view::npos ? offset + 1 : offset - feed);
        ASSERT_EQ(tokens->GetTokenStartLine(i), line) << i;
        ASSERT_EQ(tokens->GetTokenStartPos(i), pos) << i;
        ASSERT_EQ(tokens->GetTokenEndLine(i), line + std::count(start, end, u'\n')) << i;
    }
}

// The line feeds between two tokens in every arrangement of an eight-character gap, at each alignment of
// the gap, beside characters that share a byte with the line feed (U+0A0A, U+010A, U+000B) in a comment.
TEST(TokenList, LineFeedsOfEveryGapArrangementAreCounted) {
    for (int lead = 0; lead < 4; ++lead)
        for (int mask = 0; mask < 256; ++mask)
            for (const bool comment : {false, true}) {
                std::u16string text(static_cast<size_t>(lead + 1), u'a');
                text += u' ';
                int feeds = 0;
                for (int bit = 0; bit < 8; ++bit) {
                    const bool feed = (mask >> bit & 1) != 0;
                    feeds += feed ? 1 : 0;
                    text += feed ? u'\n' : (comment && bit % 2 == 0 ? u'\t' : u' ');
                }
                if (comment) text += u"/*\u0A0A\u010A\u000B\u0A00*/ ";
                text += u"b";
                auto tokens = Tokens(text);
                const int32_t last = tokens->TokenCount() - 1;
                ASSERT_EQ(tokens->GetTokenStartLine(last), 1 + feeds)
                    << lead << ' ' << mask << ' ' << comment;
                const size_t at = text.size() - 1;  // the b
                const size_t feed = text.rfind(u'\n');
                ASSERT_EQ(tokens->GetTokenStartPos(last),
                          static_cast<int32_t>(feed == std::u16string::npos ? at + 1 : at - feed))
                    << lead << ' ' << mask << ' ' << comment;
            }
}

// A line asked while the scanner still adds tokens (an error on the page) makes the page's table then;
// the tokens added after it extend the table, and their lines and positions stay right.
TEST(TokenList, LinesAskedWhileTokensAreAddedStayRight) {
    const std::u16string text = u"a\nb\n\nc d\n  e";
    TTokenList list;
    const auto add = [&](size_t aAt) { list.AddToken(&text[aAt], &text[aAt] + 1, 1, 1, 1, 1, 0); };
    add(0);
    add(2);
    EXPECT_EQ(list.GetTokenStartLine(1), 2);
    for (const size_t at : {5, 7, 11}) add(at);
    const int32_t lines[] = {1, 2, 4, 4, 5};
    const int32_t positions[] = {1, 1, 1, 3, 3};
    for (int32_t i = 0; i < 5; ++i) {
        EXPECT_EQ(list.GetTokenStartLine(i), lines[i]) << i;
        EXPECT_EQ(list.GetTokenStartPos(i), positions[i]) << i;
    }
}

// A list made after another was freed on the same thread takes that list's first page again, and nothing
// of the old list shows through; two lists alive at once have pages of their own, and a list freed on
// another thread gives its page back to the pool when that thread ends.
TEST(TokenList, AFreedListsFirstPageServesTheNextList) {
    std::u16string longText;
    for (int i = 0; i < krTokensPerPage + 5; ++i) longText += u"a\n";  // two pages, a line feed a token
    auto tokens = Tokens(longText);
    const PTokenPage page = tokens->Root();
    tokens.reset();
    const std::u16string text = u"  x  y\nz";
    auto expectFresh = [&](const TTokenList& aList) {
        EXPECT_EQ(aList.Root()->Next, nullptr);
        ASSERT_EQ(aList.TokenCount(), 4);  // x, y, z and the end
        EXPECT_EQ(aList.TokenStr(2), u"z");
        EXPECT_EQ(aList.GetTokenStartPos(0), 3);
        EXPECT_EQ(aList.GetTokenStartPos(1), 6);
        EXPECT_EQ(aList.GetTokenStartLine(2), 2);
        EXPECT_EQ(aList.GetTokenStartPos(2), 1);
    };
    tokens = Tokens(text);
    EXPECT_EQ(tokens->Root(), page);
    expectFresh(*tokens);
    auto other = Tokens(u"w");
    EXPECT_NE(other->Root(), page);
    std::thread([&] { tokens.reset(); }).join();  // kept by that thread, back in the pool when it ended
    tokens = Tokens(text);
    expectFresh(*tokens);
}

// Tokens added out of text order (back and then forward again) are located by counting in the text.
TEST(TokenList, TokensOutOfTextOrder) {
    const std::u16string text = u"ab\ncd\nef\ngh";
    TTokenList list;
    for (const int at : {0, 6, 1, 9}) list.AddToken(text.data() + at, text.data() + at + 1, 1, 1, 1, 2, 1);
    EXPECT_EQ(list.GetTokenStartLine(1), 3);
    EXPECT_EQ(list.GetTokenStartLine(2), 1);
    EXPECT_EQ(list.GetTokenStartPos(2), 2);
    EXPECT_EQ(list.GetTokenStartLine(3), 4);
    EXPECT_EQ(list.GetTokenStartPos(3), 1);
}

TEST(TokenList, TextsAndValues) {
    const std::u16string text = u"a /* c */ b 12345678901 'it''s' \"q\" 7";
    auto tokens = Tokens(text);
    EXPECT_EQ(tokens->TokenStr(0, 1), u"a /* c */ b");
    EXPECT_EQ(tokens->TokenStr(1, 0), u"");
    EXPECT_EQ(tokens->TokenAsInt64(2), 12345678901);
    EXPECT_EQ(tokens->TokenAsInt(2), static_cast<int32_t>(12345678901 & 0xFFFFFFFF));
    EXPECT_EQ(tokens->TokenAsInt64(6), 7);
    EXPECT_EQ(TokenRecUnquoted(tokens->TokenPtr(3)), u"it''s");
    EXPECT_EQ(TokenRecUnquoted(tokens->TokenPtr(4)), u"q");
    EXPECT_EQ(TokenRecUnquoted(tokens->TokenPtr(0)), u"a");
    EXPECT_EQ(TokenRecText(nullptr), u"");

    auto other = Tokens(u"a A a");
    EXPECT_TRUE(TokenRecsEqual(other->TokenPtr(0), other->TokenPtr(2)));
    EXPECT_FALSE(TokenRecsEqual(other->TokenPtr(0), other->TokenPtr(1)));
    EXPECT_TRUE(TokenRecsEqual(nullptr, nullptr));
    EXPECT_FALSE(TokenRecsEqual(other->TokenPtr(0), nullptr));
}

TEST(TernaryTree, InsertAndFoldedSearch) {
    TTernaryTree tree;
    tree.InsertStr(u"SELECT", 220);
    tree.InsertStr(u"SEL", 5);
    tree.InsertStr(u"#OPT", 245);
    tree.InsertStr(u"SEL", 6);  // replaces the value
    EXPECT_EQ(tree.SearchUC(u"select"), 220);
    EXPECT_EQ(tree.SearchUC(u"SeLeCt"), 220);
    EXPECT_EQ(tree.SearchUC(u"sel"), 6);
    EXPECT_EQ(tree.SearchUC(u"se"), 0);
    EXPECT_EQ(tree.SearchUC(u"selectx"), 0);
    EXPECT_EQ(tree.SearchUC(u"#opt"), 245);
    EXPECT_EQ(tree.SearchUC(u""), 0);
    EXPECT_EQ(tree.SearchUC(u"s\u00C9lect"), 0);  // only 'a'..'z' fold
}

// The scanner's keyword lookup answers what a ternary tree of the keyword names answers, for every
// keyword in any letter case, its prefixes and extensions, and texts that only look like one.
TEST(TernaryTree, KeywordLookupAnswersAsTheTreeOfTheKeywords) {
    TTernaryTree tree;
    for (int kind = krSqlFirstReservedWord; kind < krSqlTokenKindCount; ++kind)
        tree.InsertStr(SqlTokenName(kind), kind);
    auto same = [&](const std::u16string& aText) {
        EXPECT_EQ(SqlKeywordKind(aText.data(), aText.size()), tree.SearchUC(aText)) << os::Utf16ToUtf8(aText);
    };
    for (int kind = 0; kind < krSqlTokenKindCount; ++kind) {
        const std::u16string name(SqlTokenName(kind));
        std::u16string lower = name, mixed = name;
        for (std::size_t i = 0; i < name.size(); ++i) {
            if (name[i] >= u'A' && name[i] <= u'Z') lower[i] = static_cast<char16_t>(name[i] + 32);
            if (i % 2 == 1) mixed[i] = lower[i];
        }
        for (const std::u16string& text :
             {name, lower, mixed, name + u"X", name + u"_", u"X" + name, name.substr(0, name.size() / 2),
              name + std::u16string(1, u'\0'), name.substr(0, name.size() - 1) + u"\u00C9"})
            same(text);
        // Each character with bit 5 flipped: another case of a letter, else a different character that
        // only shares the letters' folding bit.
        for (std::size_t i = 0; i < name.size(); ++i) {
            std::u16string flipped = name;
            flipped[i] = static_cast<char16_t>(flipped[i] ^ 0x20);
            same(flipped);
        }
        if (kind >= krSqlFirstReservedWord) {
            EXPECT_EQ(SqlKeywordKind(lower.data(), lower.size()), kind);
        }
    }
    for (const std::u16string& text : std::initializer_list<std::u16string>{
             u"", u"A", u"#", u"$", u"SELEC", u"SELECTT", u"\u0130N", std::u16string(200, u'A')})
        same(text);
}

}  // namespace
}  // namespace kr
