#include "engine/sql/expr/literals.h"

#include <gtest/gtest.h>

#include <deque>

#include "engine/dictionary/bcd.h"
#include "engine/sql/expr/expr_test_support.h"
#include "engine/sql/parser/token_list.h"

namespace kr {
namespace {

using os::Variant;
using test_expr::ErrorOf;

// Literal nodes under a statement, with their own token list where a test needs source positions.
class LiteralTest : public test_expr::ExprFixture {
  protected:
    template <class Literal>
    Literal& Make() {
        Nodes.push_back(std::make_unique<Literal>(&Statement));
        return static_cast<Literal&>(*Nodes.back());
    }
    // A token over aText, placed as if at line 1, position aPos of a one-line statement.
    const TTokenRecord* Token(std::u16string_view aText, int32_t aPos = 1) {
        Texts.push_back(std::u16string(static_cast<size_t>(aPos - 1), u' ') + std::u16string(aText));
        TTokenList& list = *Lists.emplace_back(std::make_unique<TTokenList>());
        const char16_t* start = Texts.back().data() + aPos - 1;
        list.AddToken(start, start + aText.size(), 1, 1, aPos, aPos + static_cast<int32_t>(aText.size()), 0);
        return list.TokenPtr(0);
    }
    std::vector<std::unique_ptr<TkrSqlNode>> Nodes;
    std::deque<std::u16string> Texts;
    std::vector<std::unique_ptr<TTokenList>> Lists;
};

TEST_F(LiteralTest, IntegerAndFloatTypes) {
    struct IntCase {
        int64_t value;
        TkrFieldType type;
    };
    for (const IntCase& c : {IntCase{2147483647, krtInt32}, IntCase{2147483648LL, krtInt64},
                             IntCase{-2147483647, krtInt32}, IntCase{-2147483648LL, krtInt64}}) {
        auto& lit = Make<TkrSqlIntegerLiteral>();
        lit.FValue = c.value;
        EXPECT_EQ(lit.GetType(&Context), c.type) << c.value;
    }
    struct FloatCase {
        std::u16string text;
        TkrFieldType type;
        int32_t size, decimals;
    };
    for (const FloatCase& c :
         {FloatCase{u"1.5", krtDouble, 4, 4}, FloatCase{u"1234567890.123456789", krtFmtBCD, 19, 9},
          FloatCase{u"1.5E3", krtDouble, 4, 4}, FloatCase{u"12345678901234567890.5E0", krtDouble, 4, 4}}) {
        auto& lit = Make<TkrSqlFloatLiteral>();
        lit.SetValueStr(c.text);
        EXPECT_EQ(lit.GetType(&Context), c.type) << std::string(c.text.begin(), c.text.end());
        EXPECT_EQ(lit.GetSize(&Context), c.size);
        EXPECT_EQ(lit.GetDecimals(&Context), c.decimals);
    }
    auto& big = Make<TkrSqlFloatLiteral>();
    big.SetValueStr(u"1234567890.123456789");
    EXPECT_EQ(krFmtBcdToText(VarToBcd(big.GetValue(&Context))), u"1234567890.123456789");
    auto& e3 = Make<TkrSqlFloatLiteral>();
    e3.SetValueStr(u"1.5E3");
    EXPECT_EQ(e3.GetValue(&Context).AsDouble(), 1500.0);
}

TEST_F(LiteralTest, MatchTypeRules) {
    auto& integer = Make<TkrSqlIntegerLiteral>();
    integer.FValue = 1;
    integer.MatchType(&Context, krtCurrency);
    EXPECT_EQ(
        ErrorOf([&] { integer.MatchType(&Context, krtBoolean); }),
        u"Error in statement: Type mismatch(Boolean is not compatible with integer. Use NONSTRICTASSIGNMENT "
        u"option for query if needed.) [ 1]");
    EXPECT_EQ(ErrorOf([&] { integer.MatchType(&Context, krtDate); }),
              u"Error in statement: Type mismatch [ 1]");
    auto& text = Make<TkrSQLStringLiteral>();
    text.AddValue(Token(u"'abc'", 5));
    text.MatchType(&Context, krtBlobMemo);
    EXPECT_EQ(ErrorOf([&] { text.MatchType(&Context, krtInt32); }),
              u"Error in statement: Type mismatch at line 1, pos 5 ['abc']");
    auto& stamp = Make<TkrSqlTimestampLiteral>();
    stamp.SetValueStr(u"'2024-05-06 07:08:09'");
    stamp.MatchType(&Context, krtDate);  // a timestamp stands for a date
    stamp.MatchType(&Context, krtDateTime);
    EXPECT_NE(ErrorOf([&] { stamp.MatchType(&Context, krtTime); }).find(u"Type mismatch"),
              std::u16string::npos);
    auto& null = Make<TkrSqlNullLiteral>();
    EXPECT_EQ(ErrorOf([&] { null.GetType(&Context); }), u"Literal NULL cannot be used in this context");
    Context.AllowNull = true;
    EXPECT_EQ(null.GetType(&Context), krtBoolean);
}

TEST_F(LiteralTest, StringsJoinAndCollapseQuotesOnce) {
    auto& quoted = Make<TkrSQLStringLiteral>();
    quoted.AddValue(Token(u"'It''s'"));
    EXPECT_EQ(quoted.GetValue(&Context).AsString(), u"It's");
    EXPECT_EQ(quoted.ToString(), u"'It''s'");
    auto& joined = Make<TkrSQLStringLiteral>();
    joined.AddValue(Token(u"'ab'"));
    joined.AddValue(Token(u"'cd'"));
    EXPECT_EQ(joined.GetValue(&Context).AsString(), u"abcd");
    EXPECT_EQ(joined.GetSize(&Context), 4);
    // Four quotes give two, also after a type match, a copy and a stream round trip.
    auto& four = Make<TkrSQLStringLiteral>();
    four.AddValue(Token(u"'a''''b'"));
    four.MatchType(&Context, krtWideString);
    EXPECT_EQ(four.GetValue(&Context).AsString(), u"a''b");
    const auto clone = four.Clone(&Statement);
    EXPECT_EQ(static_cast<TkrSQLStringLiteral&>(*clone).GetValue(&Context).AsString(), u"a''b");
    const auto loaded = test_expr::ReadBack(test_expr::StreamOf(four), &Statement);
    EXPECT_EQ(static_cast<TkrSQLStringLiteral&>(*loaded).GetValue(&Context).AsString(), u"a''b");
    EXPECT_TRUE(loaded->Equals(four));
}

TEST_F(LiteralTest, UnicodeEscapes) {
    struct Case {
        std::u16string text, escape, expected;
    };
    const Case good[] = {{u"'\\0041'", u"", u"A"},
                         {u"'\\+01F600'", u"", u"\xD83D\xDE00"},
                         {u"'a\\\\b'", u"", u"a\\b"},
                         {u"'!0041'", u"!", u"A"},
                         {u"'x\\00e9'", u"", u"x\u00e9"}};
    for (const Case& c : good) {
        auto& lit = Make<TkrSqlUnicodeLiteral>();
        lit.AddValue(Token(c.text));
        if (!c.escape.empty()) lit.SetEscapeStr(c.escape);
        EXPECT_EQ(lit.GetValue(&Context).AsString(), c.expected);
        EXPECT_EQ(lit.GetType(&Context), krtWideString);
    }
    const Case bad[] = {{u"'A'", u"A", u"Invalid Unicode escape character specified"},
                        {u"'A'", u"+", u"Invalid Unicode escape character specified"},
                        {u"'A'", u"!!", u"A Unicode escape sequence must be a single character"},
                        {u"'\\00'", u"", u"Syntax error in Unicode escape sequence"},
                        {u"'\\+110000'", u"", u"Syntax error in Unicode escape sequence"},
                        {u"'\\0000'", u"", u"Syntax error in Unicode escape sequence"},
                        {u"'ab\\'", u"", u"Syntax error in Unicode escape sequence"}};
    for (const Case& c : bad) {
        auto& lit = Make<TkrSqlUnicodeLiteral>();
        lit.AddValue(Token(c.text));
        if (!c.escape.empty()) lit.SetEscapeStr(c.escape);
        EXPECT_EQ(ErrorOf([&] { lit.GetValue(&Context); }), c.expected);
    }
}

TEST_F(LiteralTest, BlobForms) {
    auto& blob = Make<TkrSqlBlobLiteral>();
    blob.AddValueNewFormat(Token(u"'0A1B'"));
    EXPECT_EQ(blob.GetValue(&Context).BytesRef(), (std::vector<uint8_t>{0x0A, 0x1B}));
    EXPECT_EQ(blob.ToString(), u"[0A1B]");
    auto& segments = Make<TkrSqlBlobLiteral>();
    segments.AddValueNewFormat(Token(u"'0A'"));
    segments.AddValueNewFormat(Token(u"'ff'"));
    EXPECT_EQ(segments.GetValue(&Context).BytesRef(), (std::vector<uint8_t>{0x0A, 0xFF}));
    struct Bad {
        std::u16string text, error;
    };
    for (const Bad& c : {Bad{u"''", u"BLOB literal can't be empty"},
                         Bad{u"'ABC'", u"BLOB literal does not have an even number of characters"},
                         Bad{u"'0G'", u"Invalid character in BLOB literal: G"}}) {
        auto& lit = Make<TkrSqlBlobLiteral>();
        lit.AddValueNewFormat(Token(c.text));
        EXPECT_EQ(ErrorOf([&] { lit.GetValue(&Context); }), c.error);
    }
    auto& old = Make<TkrSqlBlobLiteral>();
    old.SetValueOldFormatStr(u"[ABC]");
    EXPECT_EQ(old.GetValue(&Context).BytesRef(), (std::vector<uint8_t>{0xAB}));
    const auto loaded = test_expr::ReadBack(test_expr::StreamOf(segments), &Statement);
    EXPECT_TRUE(loaded->Equals(segments));
}

TEST_F(LiteralTest, DateTimeAndGuid) {
    auto& date = Make<TkrSqlDateLiteral>();
    date.SetValue(Token(u"'2024-02-29'", 8));
    EXPECT_EQ(date.GetValue(&Context).AsDate(), os::EncodeDate(2024, 2, 29));
    EXPECT_EQ(date.ToString(), u" DATE '2024-02-29'");
    auto& badDate = Make<TkrSqlDateLiteral>();
    badDate.SetValue(Token(u"'2023-02-29'", 8));
    EXPECT_EQ(ErrorOf([&] { badDate.MatchType(&Context, krtDate); }),
              u"Error in statement: Syntax error in date literal at line 1, pos 8");
    auto& shortDate = Make<TkrSqlDateLiteral>();
    shortDate.SetValueStr(u"'2024-2-29'");
    EXPECT_NE(ErrorOf([&] { shortDate.GetValue(&Context); }).find(u"Syntax error in date literal"),
              std::u16string::npos);
    auto& time = Make<TkrSqlTimeLiteral>();
    time.SetValueStr(u"'23:59:59.999'");
    EXPECT_NEAR(time.GetValue(&Context).AsDate(), os::EncodeTime(23, 59, 59, 999), 1e-12);
    auto& badTime = Make<TkrSqlTimeLiteral>();
    badTime.SetValueStr(u"'24:00:00'");
    EXPECT_EQ(ErrorOf([&] { badTime.GetValue(&Context); }),
              u"Error in statement: Syntax error in time literal");
    auto& badStamp = Make<TkrSqlTimestampLiteral>();
    badStamp.SetValueStr(u"'2024-01-01T10:00:00'");
    EXPECT_EQ(ErrorOf([&] { badStamp.GetValue(&Context); }),
              u"Error in statement: Syntax error in time stamp literal");

    auto& guid = Make<TkrSqlGuidLiteral>();
    guid.SetValue(Token(u"'{6f9619ff-8b86-d011-b42d-00c04fc964ff}'"));
    EXPECT_EQ(guid.GetValue(&Context).AsString(), u"{6F9619FF-8B86-D011-B42D-00C04FC964FF}");
    guid.MatchType(&Context, krtGuid);
    auto& bare = Make<TkrSqlGuidLiteral>();
    bare.SetValueStr(u"'6f9619ff-8b86-d011-b42d-00c04fc964ff'");
    EXPECT_EQ(ErrorOf([&] { bare.GetValue(&Context); }),
              u"'6F9619FF-8B86-D011-B42D-00C04FC964FF' is not a valid GUID value");
}

TEST_F(LiteralTest, BooleanNullStreamsAsNull) {
    auto& unknown = Make<TkrSqlBooleanLiteral>();
    unknown.FValue = Variant::Null();
    EXPECT_EQ(unknown.ToString(), u" NULL");
    const auto bytes = test_expr::StreamOf(unknown);
    // FF, version 2, the class name, then one byte: 0 NULL.
    EXPECT_EQ(bytes[1], 2);
    EXPECT_EQ(bytes.back(), 0);
    const auto loaded = test_expr::ReadBack(bytes, &Statement);
    EXPECT_TRUE(static_cast<TkrSqlBooleanLiteral&>(*loaded).GetValue(&Context).IsNull());
    // The older layout held one Boolean.
    std::vector<uint8_t> v1 = bytes;
    v1[1] = 1;
    v1.back() = 1;
    const auto old = test_expr::ReadBack(v1, &Statement);
    EXPECT_TRUE(static_cast<TkrSqlBooleanLiteral&>(*old).GetValue(&Context).AsBoolean());
    std::vector<uint8_t> bad = bytes;
    bad.back() = 7;
    EXPECT_NE(ErrorOf([&] { test_expr::ReadBack(bad, &Statement); }), u"(nothing raised)");
}

TEST_F(LiteralTest, EveryClassRoundTrips) {
    std::vector<TkrSqlLiteral*> literals;
    literals.push_back(&Make<TkrSqlNullLiteral>());
    auto& b = Make<TkrSqlBooleanLiteral>();
    b.FValue = true;
    literals.push_back(&b);
    auto& i = Make<TkrSqlIntegerLiteral>();
    i.FValue = -42;
    literals.push_back(&i);
    auto& f = Make<TkrSqlFloatLiteral>();
    f.SetValueStr(u"2.25");
    literals.push_back(&f);
    auto& s = Make<TkrSQLStringLiteral>();
    s.SetValueStr(u"x''y");
    s.SetIsUnicode(true);
    literals.push_back(&s);
    auto& u = Make<TkrSqlUnicodeLiteral>();
    u.SetValueStr(u"!0041");
    u.SetEscapeStr(u"!");
    literals.push_back(&u);
    auto& d = Make<TkrSqlDateLiteral>();
    d.SetValueStr(u"'2020-01-02'");
    literals.push_back(&d);
    auto& t = Make<TkrSqlTimeLiteral>();
    t.SetValueStr(u"'01:02:03'");
    literals.push_back(&t);
    auto& ts = Make<TkrSqlTimestampLiteral>();
    ts.SetValueStr(u"'2020-01-02 01:02:03.004'");
    literals.push_back(&ts);
    auto& g = Make<TkrSqlGuidLiteral>();
    g.SetValueStr(u"'{6F9619FF-8B86-D011-B42D-00C04FC964FF}'");
    literals.push_back(&g);
    Context.AllowNull = true;
    for (TkrSqlLiteral* lit : literals) {
        const auto loaded = test_expr::ReadBack(test_expr::StreamOf(*lit), &Statement);
        ASSERT_EQ(loaded->ClassName(), lit->ClassName());
        EXPECT_TRUE(loaded->Equals(*lit)) << std::string(lit->ClassName().begin(), lit->ClassName().end());
        const auto clone = lit->Clone(&Statement);
        EXPECT_TRUE(clone->Equals(*lit));
        EXPECT_EQ(clone->ToString(), lit->ToString());
        auto& copy = static_cast<TkrSqlLiteral&>(*loaded);
        EXPECT_TRUE(copy.GetValue(&Context) == lit->GetValue(&Context));
    }
}

}  // namespace
}  // namespace kr
