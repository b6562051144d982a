#include "engine/sql/parser/base_parser.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/foundation/assertions.h"
#include "engine/sql/parser/sql_tokenizer.h"

namespace kr {
namespace {

// A parser whose kinds are named by a small table; the primitives are driven by hand.
class TestParser final : public TBaseParser {
  public:
    using TBaseParser::TBaseParser;
    bool Parse() override {
        ResetForParse();
        return true;
    }
    std::u16string TokenName(int aKind) const override {
        static const char16_t* const kNames[] = {u"<eof>", u"DELTA", u"bravo",        u"CHARLIE", u"ALPHA",
                                                 u",",     u"'",     u"<identifier>", u"SELECT"};
        return aKind >= 0 && aKind < 9 ? kNames[aKind] : u"";
    }
};

class BaseParserTest : public ::testing::Test {
  protected:
    void SetUp() override {
        TkrSQLTokenizer tokenizer;
        ASSERT_TRUE(tokenizer.Tokenize(fText.data(), fText.size(), false, false, fTokens));
        fParser = std::make_unique<TestParser>(fTokens.get());
        fParser->Parse();
    }
    const std::u16string fText = u"a b c d e";
    std::unique_ptr<TTokenList> fTokens;
    std::unique_ptr<TestParser> fParser;
};

TEST_F(BaseParserTest, ExpectedTokensAreSortedJoinedAndQuoted) {
    TestParser& p = *fParser;
    EXPECT_EQ(p.ExpectedTokensString(), u"");
    p.TokenPtr = 1;
    p.AddExpected(8, 1);  // recorded at an earlier token than the farthest failure: dropped below
    p.TokenPtr = 2;
    for (int kind : {1, 2, 3, 4, 3}) p.AddExpected(kind, 1);
    EXPECT_EQ(p.FailedTokenIndex(), 2);
    EXPECT_EQ(p.ExpectedTokenCount(), 5);
    EXPECT_EQ(p.ExpectedTokensString(), u"ALPHA, bravo, CHARLIE or DELTA");
    p.TokenPtr = 1;
    p.AddExpected(8, 1);  // to the left of the farthest failure: nothing changes
    EXPECT_EQ(p.ExpectedTokenCount(), 5);

    p.TokenPtr = 3;
    p.AddExpected(5, 7);
    EXPECT_EQ(p.ExpectedTokensString(), u"','");
    p.AddExpected(6, 7);
    p.AddExpected(8, 7);
    p.AddExpected(7, 7);
    // The locale's order: punctuation before symbols, symbols before letters.
    EXPECT_EQ(p.ExpectedTokensString(), u"',', \"'\", <identifier> or SELECT");
    std::u16string found;
    int32_t foundIndex = -1;
    p.ExpectedTokensString(found, foundIndex);
    EXPECT_EQ(found, u"<identifier>");
    EXPECT_EQ(p.GetExpectedToken(3), 7);
    EXPECT_THROW(p.GetExpectedToken(4), EParserError);
    EXPECT_THROW(p.GetExpectedToken(-1), EParserError);

    // Expect records the kind found and the index where it failed.
    p.TokenPtr = 4;
    EXPECT_FALSE(p.Expect(4));
    p.ExpectedTokensString(found, foundIndex);
    EXPECT_EQ(foundIndex, 4);
    EXPECT_EQ(p.FailedTokenIndex(), 4);
    EXPECT_TRUE(p.Expect(1));  // "e" is an identifier (kind 1)
    EXPECT_EQ(p.TokenPtr, 5);
}

TEST_F(BaseParserTest, ExpectedListKeepsAtMost312Entries) {
    TestParser& p = *fParser;
    for (int i = 0; i < 400; ++i) p.AddExpected(i % 9, 0);
    EXPECT_EQ(p.ExpectedTokenCount(), TBaseParser::kMaxExpectedTokens);
}

TEST_F(BaseParserTest, StackAndCodes) {
    TestParser& p = *fParser;
    p.PushAlt(0);
    p.TokenPtr = 3;
    p.NextAlt(1);  // back to token 0, code 1 over code 0
    EXPECT_EQ(p.TokenPtr, 0);
    EXPECT_EQ(std::vector<int32_t>(p.Codes().begin(), p.Codes().end()), std::vector<int32_t>{1});
    p.PutCode(7);
    p.Mark();
    p.PutCode(8);
    p.Unmark(false);  // the 8 is given back, and the next write overwrites it
    EXPECT_EQ(p.CodePtr, 2);
    p.PutCode(9);
    EXPECT_EQ(std::vector<int32_t>(p.Codes().begin(), p.Codes().end()), (std::vector<int32_t>{1, 7, 9}));
    p.PopAlt(0);
    EXPECT_EQ(p.CodePtr, 1);
    EXPECT_EQ(p.STP, 0);
    EXPECT_THROW(p.PopRestore(), EAssertionFailed);

    for (int i = 0; i < TBaseParser::kStackSize; ++i) p.PushAlt(1);
    try {
        p.PushAlt(1);
        FAIL() << "a full stack must raise";
    } catch (const EParserError& e) {
        EXPECT_EQ(e.Message(), u"Parse stack overflow");
    }
    EXPECT_THROW(p.Mark(), EAssertionFailed);
}

}  // namespace
}  // namespace kr
