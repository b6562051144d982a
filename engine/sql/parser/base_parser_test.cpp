#include "engine/sql/parser/base_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/foundation/assertions.h"
#include "engine/sql/parser/grammar_combinators.h"
#include "engine/sql/parser/sql_keywords.h"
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
    using TBaseParser::StopGatheringExpected;
    // Token tests as productions: the constructs run their plain patterns on them.
    bool Name() { return Expect(tkIdentifier); }
    bool Comma() { return Expect(tkComma); }
    bool Select() { return Expect(tkSELECT); }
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

// What a construct leaves on the parser, or the error it raised.
struct Left {
    bool Matched = false;
    std::string Raised;
    int32_t TokenPtr = 0, STP = 0, StackPeak = 0, FailedIndex = 0, FoundIndex = 0;
    std::vector<int32_t> Codes, Expected;
    std::u16string Found;
    bool operator==(const Left&) const = default;
};

template <class E>
Left RunConstruct(TTokenList& aTokens, int32_t aStart, int32_t aDepth, bool aGather, int32_t aFailedBefore,
                  E aConstruct) {
    TestParser p(&aTokens);
    p.Parse();
    if (!aGather) p.StopGatheringExpected();
    if (aFailedBefore >= 0) p.AddExpectedAt(aFailedBefore, tkSELECT, tkIdentifier);
    p.PutCode(5);
    for (int i = 0; i < aDepth; ++i) p.Mark();
    p.TokenPtr = aStart;
    Left left;
    try {
        left.Matched = grammar::Match(p, aConstruct);
    } catch (const EParserError&) {
        left.Raised = "overflow";
    } catch (const EAssertionFailed&) {
        left.Raised = "full";
    }
    left.TokenPtr = p.TokenPtr;
    left.STP = p.STP;
    left.StackPeak = p.StackPeak;
    left.FailedIndex = p.FailedTokenIndex();
    left.Codes.assign(p.Codes().begin(), p.Codes().end());
    for (int32_t i = 0; i < p.ExpectedTokenCount(); ++i) left.Expected.push_back(p.GetExpectedToken(i));
    p.ExpectedTokensString(left.Found, left.FoundIndex);
    return left;
}

// An optional token, a choice of tokens and a list separated by a token take shorter ways than their
// patterns; at every token, at every depth up to a full stack, gathering expected tokens or not, and left
// of an earlier failure or not, they leave what the patterns leave (run here on the same tests made
// productions).
TEST(BaseParserConstructs, TokenFormsLeaveWhatTheirPatternsLeave) {
    using grammar::Alt;
    using grammar::List;
    using grammar::Opt;
    using grammar::OptList;
    using grammar::Seq;
    using T = TestParser;
    const std::u16string text = u"a , b c , , SELECT x";
    TkrSQLTokenizer tokenizer;
    std::unique_ptr<TTokenList> tokens;
    ASSERT_TRUE(tokenizer.Tokenize(text.data(), text.size(), false, false, tokens));
    for (int32_t start = 0; start < tokens->TokenCount(); ++start)
        for (int32_t depth :
             {0, 1, TBaseParser::kStackSize - 2, TBaseParser::kStackSize - 1, TBaseParser::kStackSize})
            for (bool gather : {true, false})
                for (int32_t failedBefore : {-1, 3}) {
                    const auto check = [&](const char* aWhat, const auto& aShort, const auto& aPlain) {
                        const Left viaShort =
                            RunConstruct(*tokens, start, depth, gather, failedBefore, aShort);
                        const Left viaPlain =
                            RunConstruct(*tokens, start, depth, gather, failedBefore, aPlain);
                        EXPECT_TRUE(viaShort == viaPlain)
                            << aWhat << " at token " << start << ", depth " << depth
                            << (gather ? ", gathering" : "") << ", earlier failure " << failedBefore;
                    };
                    check("Opt", Opt(tkIdentifier), Opt(&T::Name));
                    check("Alt of two", Alt(tkIdentifier, tkSELECT), Alt(&T::Name, &T::Select));
                    check("Alt of three", Alt(tkSELECT, tkComma, tkIdentifier),
                          Alt(&T::Select, &T::Comma, &T::Name));
                    check("List", List(tkIdentifier, tkComma), List(&T::Name, &T::Comma));
                    check("OptList", OptList(tkIdentifier, tkComma), OptList(&T::Name, &T::Comma));
                    check("List of choices", List(Alt(tkIdentifier, tkSELECT), tkComma),
                          List(Alt(&T::Name, &T::Select), &T::Comma));
                    check("in a sequence", Seq(tkIdentifier, Opt(tkComma), Alt(tkIdentifier, tkSELECT)),
                          Seq(&T::Name, Opt(&T::Comma), Alt(&T::Name, &T::Select)));
                }
}

}  // namespace
}  // namespace kr
