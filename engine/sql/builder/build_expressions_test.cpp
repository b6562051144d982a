// Value expressions compiled from SQL text and evaluated in a context whose external column resolver and
// getter supply the columns (the route of per-record filters). The texts are compiled as the argument of
// SIGNAL, whose statement node is a probe of these tests.
#include "engine/sql/builder/build_test_support.h"

namespace kr {
namespace {

using os::Variant;
using test_build::Compiled;
using test_build::ExpressionCompileTest;

// Column types decide the operation: integers divide as integers, dates move by intervals and
// blobs concatenate. Error positions count from the start of the whole statement, so the first
// character of a text stands at pos 8, after SIGNAL and a blank.
TEST_F(ExpressionCompileTest, ArithmeticOverColumns) {
    Column(u"a", krtInt32, Variant(7));
    Column(u"b", krtInt32, Variant(2));
    Column(u"d", krtDate, Variant::FromDate(os::EncodeDate(2024, 1, 31)));
    Column(u"e", krtDate, Variant::FromDate(os::EncodeDate(2024, 3, 1)));
    Column(u"x", krtBlob, Variant(std::vector<uint8_t>{1, 2}));
    Column(u"y", krtBlob, Variant(std::vector<uint8_t>{3}));
    Compiled& q = Compile(u"a / b");
    EXPECT_EQ(q.Expr().GetType(&Context), krtInt64);
    EXPECT_EQ(q.Expr().GetValue(&Context).AsInt64(), 3);
    // Integer division cuts toward zero: -3.5 becomes -3, where rounding down would give -4. One
    // decimal operand makes it a real division, as 7.0 / 2 shows.
    EXPECT_EQ(Eval(u"-7 / 2").AsInt64(), -3);
    EXPECT_EQ(Eval(u"-a / b").AsInt64(), -3);
    EXPECT_EQ(Eval(u"7.0 / 2").AsDouble(), 3.5);
    EXPECT_EQ(Eval(u"a * b + 1 - b").AsInt64(), 13);
    EXPECT_EQ(Error([&] { Eval(u"a / 0"); }), u"Division by 0.\rOperand source:  0");
    // 31 January plus one month has no 31st to land on, so it stops at the last day, 29 February
    // in the leap year 2024.
    EXPECT_EQ(Eval(u"d + INTERVAL '1' MONTH").AsDate(), os::EncodeDate(2024, 2, 29));
    EXPECT_EQ(Eval(u"d - INTERVAL - '1' DAY").AsDate(), os::EncodeDate(2024, 2, 1));
    // The difference of two dates is a number of days: 29 from 31 January to 29 February and one
    // more to 1 March make 30.
    Compiled& diff = Compile(u"e - d");
    EXPECT_EQ(diff.Expr().GetType(&Context), krtDouble);
    EXPECT_EQ(diff.Expr().GetValue(&Context).AsDouble(), 30.0);
    EXPECT_EQ(Eval(u"x || y").BytesRef(), (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(Eval(u"'ab' || 'c''d' 'e'").AsString(), u"abc'de");
    EXPECT_EQ(Error([&] { Compile(u"- 'abc'").Expr().GetType(&Context); }),
              u"Error in statement: Operator/operand mismatch  [ - 'abc']");
    // A date is shifted by an INTERVAL, not by a plain number. The plus is the third character of
    // the text, hence pos 7 + 3 = 10.
    EXPECT_EQ(Error([&] { Compile(u"d + 1").Expr().GetType(&Context); }),
              u"Error in statement: Operator/operand mismatch  at line 1, pos 10 [ d +  1]");
    EXPECT_EQ(Error([&] { Eval(u"zz + 1"); }),
              u"Error in statement: Unable to resolve the identifier \"zz\" at line 1, pos 8");
}

TEST_F(ExpressionCompileTest, LiteralsFromText) {
    Compiled& big = Compile(u"2147483648");
    EXPECT_EQ(big.Expr().GetType(&Context), krtInt64);
    EXPECT_EQ(Compile(u"2147483647").Expr().GetType(&Context), krtInt32);
    Compiled& bcd = Compile(u"1234567890.123456789");
    EXPECT_EQ(bcd.Expr().GetType(&Context), krtFmtBCD);
    EXPECT_EQ(bcd.Expr().GetSize(&Context), 19);
    EXPECT_EQ(bcd.Expr().GetDecimals(&Context), 9);
    // A code point above U+FFFF takes two UTF-16 units, here the surrogates D83D and DE00.
    EXPECT_EQ(Eval(u"U&'\\+01F600'").AsString(), u"\xD83D\xDE00");
    EXPECT_EQ(Eval(u"U&'!0041' UESCAPE '!'").AsString(), u"A");
    EXPECT_EQ(Eval(u"N'x'").AsString(), u"x");
    EXPECT_EQ(Compile(u"N'x'").Expr().GetType(&Context), krtWideString);
    EXPECT_EQ(Eval(u"X'0A1B' 'FF'").BytesRef(), (std::vector<uint8_t>{0x0A, 0x1B, 0xFF}));
    EXPECT_EQ(Error([&] { Eval(u"X'ABC'"); }), u"BLOB literal does not have an even number of characters");
    EXPECT_EQ(Error([&] { Eval(u"DATE '2023-02-29'"); }),
              u"Error in statement: Syntax error in date literal at line 1, pos 13");
    EXPECT_EQ(Eval(u"TIMESTAMP '2024-01-02 03:04:05'").AsDate(),
              os::EncodeDate(2024, 1, 2) + os::EncodeTime(3, 4, 5, 0));
    EXPECT_EQ(Eval(u"GUID '{6f9619ff-8b86-d011-b42d-00c04fc964ff}'").AsString(),
              u"{6F9619FF-8B86-D011-B42D-00C04FC964FF}");
    EXPECT_TRUE(Eval(u"TRUE").AsBoolean());
    EXPECT_TRUE(Eval(u"UNKNOWN").IsNull());
    EXPECT_TRUE(Eval(u"NULL").IsNull());
    Column(u"d", krtDateTime, Variant::FromDate(os::EncodeDate(2024, 1, 1)));
    // DAY TO HOUR needs a day and an hour with a blank between them; '2' has the day alone.
    EXPECT_EQ(Error([&] { Eval(u"d + INTERVAL '2' DAY TO HOUR"); }),
              u"Error in statement: Syntax error in interval literal: \" \" expected.");
    // The value exceeds 64 bits and is refused while compiling; rfind at position 0 tests only how
    // the message begins.
    EXPECT_EQ(Error([&] { Compile(u"99999999999999999999"); }).rfind(u"Value out of range", 0), 0u);
}

TEST_F(ExpressionCompileTest, ParametersOfTheCompiledText) {
    Compiled& c = Compile(u"? + ? * 2");
    EXPECT_EQ(c.Block->ParmCount, 2);
    EXPECT_EQ(c.Expr().ToString(), u" ? /* 0 */ +  ? /* 1 */ *  2");
    // Parameters are numbered from 0 in the order of the text: 1 + 5 * 2 = 11. Binding 6 next
    // gives 13 without compiling again, so no earlier result may be kept.
    c.Block->SetParameter(0, Variant(1), nullptr, krtInt32);
    c.Block->SetParameter(1, Variant(5), nullptr, krtInt32);
    EXPECT_EQ(c.Expr().GetValue(&Context).AsInt64(), 11);
    c.Block->SetParameter(1, Variant(6), nullptr, krtInt32);
    EXPECT_EQ(c.Expr().GetValue(&Context).AsInt64(), 13);
    Column(u"d", krtDate, Variant::FromDate(os::EncodeDate(2024, 1, 1)));
    Compiled& shift = Compile(u"d + INTERVAL :amount DAY");
    EXPECT_EQ(shift.Block->ParmCount, 1);
    // A named parameter takes index 0 like a question mark, and its text supplies the number of
    // days: 1 January + 3 is 4 January.
    shift.Block->SetParameter(0, Variant(u"3"), nullptr, krtWideString);
    EXPECT_EQ(shift.Expr().GetValue(&Context).AsDate(), os::EncodeDate(2024, 1, 4));
    shift.Block->SetParameter(0, Variant(u"10"), nullptr, krtWideString);
    EXPECT_EQ(shift.Expr().GetValue(&Context).AsDate(), os::EncodeDate(2024, 1, 11));
}

TEST_F(ExpressionCompileTest, NameReferencesAndRefusals) {
    // A routine call is a name reference with arguments; without a function hub nothing resolves it.
    Compiled& call = Compile(u"f(1, 2) + 3");
    // The cast relies on a call being built as a column factor with arguments. Term 0 is f(1, 2);
    // the 3 is a term of its own.
    auto& factor = static_cast<TkrSqlFacColumn&>(*call.Expr().Term(0)->Factor(0));
    ASSERT_NE(factor.FieldRef(), nullptr);
    EXPECT_EQ(factor.FieldRef()->ArgCount(), 2);
    EXPECT_NE(Error([&] { call.Expr().GetValue(&Context); }).find(u"Unable to resolve the identifier"),
              std::u16string::npos);
    // A column factor and its reference are stored and read back.
    Column(u"a", krtInt32, Variant(4));
    Compiled& negated = Compile(u"-a * 2");
    // The minus belongs to the factor, not to the term, so the stored factor must come back as -4
    // and the whole product is -8.
    TkrSqlFac& column = *negated.Expr().Term(0)->Factor(0);
    os::BytesStream stream;
    TkrSqlPSMWriter writer(stream);
    writer.WriteNode(column);
    os::BytesStream input(stream.Bytes());
    TkrSqlPSMReader reader(input);
    const auto loaded = reader.ReadNode(negated.Expr().Term(0));
    EXPECT_TRUE(loaded->Equals(column));
    EXPECT_EQ(static_cast<TkrSqlFac&>(*loaded).GetValue(&Context).AsInt32(), -4);
    EXPECT_EQ(negated.Expr().GetValue(&Context).AsInt64(), -8);

    struct Case {
        std::u16string text, error;
    };
    // A subquery compiles as an operand, and Error then returns its placeholder for nothing
    // raised; t.* is refused while compiling.
    for (const Case& c :
         {Case{u"1 + (SELECT a FROM t)", u"(nothing raised)"},
          Case{u"t.*", u"Construct not supported yet: all columns of a table at line 1, pos 8"}})
        EXPECT_EQ(Error([&] { Compile(c.text); }), c.error) << std::string(c.text.begin(), c.text.end());
}

}  // namespace
}  // namespace kr
