/*
 * Checks how value expressions are typed, evaluated, printed and stored. Most tests put columns
 * into Row with a type and a value, build a small tree with the helpers of the fixture (Binary for
 * two terms, Product for two factors, AddTerm and the literal helpers for the rest) and then ask
 * the tree for its type, value, text or static level against Context. Raised errors are compared
 * as text through ErrorOf. One test needs no tree: it holds the in-place variant operations
 * against the plain operators.
 */
#include "engine/sql/expr/arithmetic.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>

#include "engine/dictionary/bcd.h"
#include "engine/dictionary/locale_descriptor.h"
#include "engine/sql/expr/expr_test_support.h"
#include "engine/sql/expr/variant_arithmetic.h"

namespace kr {
namespace {

using os::Variant;
using test_expr::ErrorOf;

// Adds nothing to the shared fixture; it gives the tests below a suite name of their own.
class ArithmeticTest : public test_expr::ExprFixture {};

// Two integer columns divide as integers and give Int64: 7 / 2 is 3, and -7 / 2 is -3, where
// rounding down would give -4. One Double side makes the division real, so 7.0 / 2 is 3.5.
TEST_F(ArithmeticTest, IntegerAndRealDivision) {
    Row.Set(u"a", krtInt32, Variant(7));
    Row.Set(u"b", krtInt32, Variant(2));
    Row.Set(u"n", krtInt32, Variant(-7));
    Row.Set(u"z", krtInt32, Variant(0));
    Row.Set(u"r", krtDouble, Variant(7.0));
    Row.Set(u"zr", krtDouble, Variant(0.0));
    auto& q = Product(u"a", moDiv, u"b");
    EXPECT_EQ(q.GetType(&Context), krtInt64);
    EXPECT_EQ(q.GetValue(&Context).Type(), os::varInt64);
    EXPECT_EQ(q.GetValue(&Context).AsInt64(), 3);
    EXPECT_EQ(Product(u"n", moDiv, u"b").GetValue(&Context).AsInt64(), -3);
    EXPECT_EQ(Product(u"r", moDiv, u"b").GetValue(&Context).AsDouble(), 3.5);
    EXPECT_EQ(ErrorOf([&] { Product(u"a", moDiv, u"z").GetValue(&Context); }),
              u"Division by 0.\rOperand source: z");
    // A Double zero as divisor raises as the integer zero does, instead of giving an infinity.
    EXPECT_EQ(ErrorOf([&] { Product(u"a", moDiv, u"zr").GetValue(&Context); }),
              u"Division by 0.\rOperand source: zr");
    auto& lit = NewExpr();
    TkrSqlTerm& t = AddTerm(lit);
    AddInt(t, 7);
    AddInt(t, 0, moDiv);
    // The message quotes the divisor's own text. An integer literal prints with a leading space,
    // hence the two blanks before the 0, while the column z above has one.
    EXPECT_EQ(ErrorOf([&] { lit.GetValue(&Context); }), u"Division by 0.\rOperand source:  0");
}

// The in-place forms give what the operators give, kind and value, for the integer kinds they combine in
// place and for the kinds they pass on; an overflow raises and leaves the target as it was.
TEST(VariantArithmeticInPlace, GivesTheValuesOfTheOperators) {
    // The values mix integer kinds with real, boolean, currency, text and date, and meet in both
    // orders: 8 by 8 pairs for three operations, 192 combinations. Pairs an operator refuses are
    // meant to be among the inputs.
    const Variant operands[] = {Variant(7),     Variant(int64_t{-3}),         Variant(2.5),
                                Variant(true),  Variant(os::Currency{15000}), Variant::FromInt16(4),
                                Variant(u"12"), Variant::FromDate(40000.25)};
    using Operator = Variant (*)(const Variant&, const Variant&);
    using InPlace = void (*)(Variant&, const Variant&);
    // The target of an in-place form is the left operand and takes the result, so
    // krVarSubFrom(target, right) must leave target - right there.
    const std::pair<Operator, InPlace> operations[] = {
        {krVarAdd, krVarAddTo}, {krVarSub, krVarSubFrom}, {krVarMul, krVarMulBy}};
    for (const auto& [binary, inPlace] : operations) {
        for (const Variant& left : operands) {
            for (const Variant& right : operands) {
                Variant expected;
                bool raised = false;
                // The operator decides what is expected of the pair: where it raises, the in-place
                // form must raise too, and there is no value to compare.
                try {
                    expected = binary(left, right);
                } catch (const os::Exception&) {
                    raised = true;
                }
                // A fresh copy for each call, because the in-place form overwrites its target and
                // left is used again with the next right operand.
                Variant target = left;
                if (raised) {
                    EXPECT_ANY_THROW(inPlace(target, right));
                    continue;
                }
                inPlace(target, right);
                // Kind and value are checked apart, so the right number in the wrong kind also
                // fails.
                EXPECT_EQ(target.Type(), expected.Type()) << left.Type() << " " << right.Type();
                EXPECT_EQ(Variant::Compare(target, expected), 0) << left.Type() << " " << right.Type();
            }
        }
    }
    // INT64_MAX + 1, INT64_MAX * 2 and INT64_MIN - 1 all leave the Int64 range. The multiplication
    // reuses the target of the failed addition, so it counts on that addition having changed
    // nothing; the two value checks at the end confirm this.
    Variant top(INT64_MAX);
    EXPECT_THROW(krVarAddTo(top, Variant(1)), os::EVariantOverflowError);
    EXPECT_THROW(krVarMulBy(top, Variant(2)), os::EVariantOverflowError);
    Variant bottom(INT64_MIN);
    EXPECT_THROW(krVarSubFrom(bottom, Variant(1)), os::EVariantOverflowError);
    EXPECT_EQ(top.AsInt64(), INT64_MAX);
    EXPECT_EQ(bottom.AsInt64(), INT64_MIN);
}

// NULL on either side of + or - gives NULL, and so does joining two NULL texts.
TEST_F(ArithmeticTest, NullEndsTheEvaluation) {
    Row.Set(u"x", krtInt32, Variant::Null());
    Row.Set(u"y", krtInt32, Variant(5));
    Row.Set(u"z", krtInt32, Variant(0));
    Row.Set(u"s", krtWideString, Variant::Null());
    EXPECT_TRUE(Binary(u"x", aoPlus, u"y").GetValue(&Context).IsNull());
    EXPECT_TRUE(Binary(u"y", aoMinus, u"x").GetValue(&Context).IsNull());
    EXPECT_TRUE(Binary(u"s", aoConcat, u"s").GetValue(&Context).IsNull());
    // x * y / z with x NULL stops before the division.
    auto& e = NewExpr();
    // With x NULL, y 5 and z 0 the result is NULL: going on to the divisor would raise, so the
    // missing error shows that the evaluation stopped at x.
    TkrSqlTerm& t = AddTerm(e);
    AddColumn(t, u"x");
    AddColumn(t, u"y");
    AddColumn(t, u"z", moDiv);
    EXPECT_TRUE(e.GetValue(&Context).IsNull());
    // With x at 0 the same tree computes 0 * 5 and goes on to divide by 0, which raises. The
    // column types stay as they were, so the type found by the first evaluation still holds.
    Row.Set(u"x", krtInt32, Variant(0));
    EXPECT_NE(ErrorOf([&] { e.GetValue(&Context); }).find(u"Division by 0."), std::u16string::npos);
    // A unary minus keeps NULL as NULL.
    auto& neg = NewExpr();
    AddColumn(AddTerm(neg), u"s", moMul, true);
    // The column becomes an integer before the evaluation, since a minus in front of a text is an
    // operand mismatch; what is left to test is the NULL itself.
    Row.Set(u"s", krtInt32, Variant::Null());
    EXPECT_TRUE(neg.GetValue(&Context).IsNull());
}

// Result types follow from the operand types and the operator: two Int32 widen to Int64, Currency
// wins over an integer, Double over Single, and two dates subtracted give Double.
TEST_F(ArithmeticTest, ResultTypes) {
    struct Case {
        TkrFieldType a, b;
        TkrSqlAddOp op;
        TkrFieldType result;
    };
    const Case cases[] = {{krtInt32, krtInt32, aoPlus, krtInt64},
                          {krtWord16, krtCurrency, aoPlus, krtCurrency},
                          {krtSingle, krtDouble, aoMinus, krtDouble},
                          {krtDate, krtDate, aoMinus, krtDouble},
                          {krtNullString, krtWideString, aoConcat, krtWideString},
                          {krtChar, krtShortString, aoConcat, krtNullString},
                          {krtBlob, krtBlob, aoConcat, krtBlob}};
    for (const Case& c : cases) {
        // Both columns hold 1 whatever their declared type, because the loop asks for the type
        // alone and never for a value.
        Row.Set(u"a", c.a, Variant(1));
        Row.Set(u"b", c.b, Variant(1));
        auto& e = Binary(u"a", c.op, u"b");
        EXPECT_EQ(e.GetType(&Context), c.result) << int(c.a) << " " << int(c.b);
    }
    // The same widening inside one term, where the factor check decides instead of the check
    // between terms.
    Row.Set(u"s", krtSingle, Variant(1.0f));
    Row.Set(u"d", krtDouble, Variant(1.0));
    EXPECT_EQ(Product(u"s", moMul, u"d").GetType(&Context), krtDouble);
}

TEST_F(ArithmeticTest, OperandMismatches) {
    auto& minusText = NewExpr();
    // A minus sign on a text literal is refused. The location in the message is empty, which
    // leaves two blanks before the bracket; the blank inside it opens the text of the negated
    // literal.
    AddLit<TkrSQLStringLiteral>(AddTerm(minusText), moMul, true).SetValueStr(u"abc");
    EXPECT_EQ(ErrorOf([&] { minusText.GetType(&Context); }),
              u"Error in statement: Operator/operand mismatch  [ - 'abc']");
    auto& minusFive = NewExpr();
    AddInt(AddTerm(minusFive), 5, moMul, true);
    EXPECT_EQ(minusFive.GetValue(&Context).AsInt64(), -5);
    struct Case {
        TkrFieldType a, b;
        TkrSqlAddOp op;
    };
    // Bytes and text do not join by declared type in either order, and neither do an integer and a
    // text; a date plus a plain number needs an interval instead.
    for (const Case& c : {Case{krtDate, krtInt32, aoPlus}, Case{krtBlob, krtWideString, aoConcat},
                          Case{krtWideString, krtBlob, aoConcat}, Case{krtBoolean, krtInt32, aoPlus},
                          Case{krtInt32, krtWideString, aoConcat}}) {
        Row.Set(u"a", c.a, Variant(1));
        Row.Set(u"b", c.b, Variant(1));
        // rfind with position 0 can match just at the start, so a result of 0 means that the
        // message begins with this text; what follows depends on the operands.
        EXPECT_EQ(ErrorOf([&] {
                      Binary(u"a", c.op, u"b").GetType(&Context);
                  }).rfind(u"Error in statement: Operator/operand mismatch ", 0),
                  0u)
            << int(c.a) << " " << int(c.b);
    }
    // In a mismatch between factors the brackets hold the text of the product.
    Row.Set(u"t", krtWideString, Variant(u"x"));
    Row.Set(u"i", krtInt32, Variant(2));
    EXPECT_NE(ErrorOf([&] { Product(u"t", moMul, u"i").GetType(&Context); }).find(u"mismatch  [t * i]"),
              std::u16string::npos);
}

// January 31 plus one day must roll over into February 1 and stay a date. Subtracting January 1
// from February 1 gives the plain number 31.0.
TEST_F(ArithmeticTest, DateArithmetic) {
    Row.Set(u"d", krtDate, Variant::FromDate(os::EncodeDate(2020, 1, 31)));
    Row.Set(u"e", krtDate, Variant::FromDate(os::EncodeDate(2020, 2, 1)));
    Row.Set(u"f", krtDate, Variant::FromDate(os::EncodeDate(2020, 1, 1)));
    auto& plus = NewExpr();
    AddColumn(AddTerm(plus), u"d");
    auto& interval = AddLit<TkrSqlIntervalLiteral>(AddTerm(plus, aoPlus));
    // The interval's value is given with its quotes, and the start field makes the 1 a count of
    // days.
    interval.SetValueStr(u"'1'");
    interval.SetStartDef(iDay);
    EXPECT_EQ(plus.GetType(&Context), krtDate);
    const Variant next = plus.GetValue(&Context);
    EXPECT_EQ(next.Type(), os::varDate);
    EXPECT_EQ(next.AsDate(), os::EncodeDate(2020, 2, 1));
    auto& diff = Binary(u"e", aoMinus, u"f");
    EXPECT_EQ(diff.GetType(&Context), krtDouble);
    EXPECT_EQ(diff.GetValue(&Context).AsDouble(), 31.0);
    // The second blank after the plus comes from the interval literal, whose text begins with one.
    EXPECT_EQ(plus.ToString(), u"d +  INTERVAL '1' DAY");
}

// Texts join as texts and BLOB values as bytes, the left side first: {1, 2} and {3} give {1, 2,
// 3}.
TEST_F(ArithmeticTest, ConcatenationOfTextsAndBytes) {
    Row.Set(u"a", krtWideString, Variant(u"ab"));
    Row.Set(u"b", krtWideString, Variant(u"cd"));
    EXPECT_EQ(Binary(u"a", aoConcat, u"b").GetValue(&Context).AsString(), u"abcd");
    Row.Set(u"x", krtBlob, Variant(std::vector<uint8_t>{1, 2}));
    Row.Set(u"y", krtBlob, Variant(std::vector<uint8_t>{3}));
    EXPECT_EQ(Binary(u"x", aoConcat, u"y").GetValue(&Context).BytesRef(), (std::vector<uint8_t>{1, 2, 3}));
    // A side of a BLOB expression that arrives as text contributes its ANSI bytes.
    Row.Set(u"y", krtBlob, Variant(u"AB"));
    EXPECT_EQ(Binary(u"x", aoConcat, u"y").GetValue(&Context).BytesRef(),
              (std::vector<uint8_t>{1, 2, 'A', 'B'}));

    // Columns with two different locales cannot be joined, and the type check alone reports it,
    // before a value is read. A literal next to a column with a locale is accepted.
    TkrLocaleDescriptor german(nullptr), french(nullptr);
    german.SetLocale(1031);
    french.SetLocale(1036);
    Row.Set(u"g", krtWideString, Variant(u"g"), &german);
    Row.Set(u"f", krtWideString, Variant(u"f"), &french);
    EXPECT_EQ(ErrorOf([&] { Binary(u"g", aoConcat, u"f").GetType(&Context); }),
              u"Incompatible locale information in concatenation");
    auto& withLiteral = NewExpr();
    AddColumn(AddTerm(withLiteral), u"g");
    AddLit<TkrSQLStringLiteral>(AddTerm(withLiteral, aoConcat)).SetValueStr(u"!");
    EXPECT_EQ(withLiteral.GetValue(&Context).AsString(), u"g!");
}

// Decimals stay exact: 0.1 + 0.2 is 0.3, where binary doubles would give 0.30000000000000004.
// Currency times an integer works on the scaled integer, 12345 * 3 = 37035, and remains Currency.
TEST_F(ArithmeticTest, ExactDecimalsAndCurrency) {
    Row.Set(u"p", krtFmtBCD, krFmtBcdToVariant(krStrToFmtBcd(u"0.1")));
    Row.Set(u"q", krtFmtBCD, krFmtBcdToVariant(krStrToFmtBcd(u"0.2")));
    Row.Set(u"c", krtCurrency, Variant(os::Currency{12345}));
    Row.Set(u"i", krtInt32, Variant(3));
    EXPECT_EQ(krFmtBcdToText(VarToBcd(Binary(u"p", aoPlus, u"q").GetValue(&Context))), u"0.3");
    EXPECT_EQ(krFmtBcdToText(VarToBcd(Product(u"p", moMul, u"q").GetValue(&Context))), u"0.02");
    const Variant c3 = Product(u"c", moMul, u"i").GetValue(&Context);
    EXPECT_EQ(c3.Type(), os::varCurrency);
    EXPECT_EQ(c3.AsCurrency().Scaled, 37035);
    // INT64_MAX + 3 does not fit and has to raise instead of wrapping around. ErrorOf answers
    // "(nothing raised)" when the call ends normally.
    Row.Set(u"m", krtInt64, Variant::FromInt64(INT64_MAX));
    EXPECT_NE(ErrorOf([&] { Binary(u"m", aoPlus, u"i").GetValue(&Context); }), u"(nothing raised)");
}

// One column among literals is enough to take the whole expression to hsvNo. An interval literal
// is at hsvNo even on its own, though IsLiteral accepts it.
TEST_F(ArithmeticTest, StaticLevelsAndStructure) {
    Row.Set(u"c", krtInt32, Variant(1));
    auto& literals = NewExpr();
    AddInt(AddTerm(literals), 1);
    AddInt(AddTerm(literals, aoPlus), 2);
    EXPECT_EQ(literals.HasStaticValue(&Context), hsvYes);
    EXPECT_EQ(literals.GetValue(&Context).AsInt64(), 3);
    auto& mixed = NewExpr();
    AddInt(AddTerm(mixed), 1);
    AddColumn(AddTerm(mixed, aoPlus), u"c");
    EXPECT_EQ(mixed.HasStaticValue(&Context), hsvNo);
    auto& interval = NewExpr();
    AddLit<TkrSqlIntervalLiteral>(AddTerm(interval)).SetStartDef(iDay);
    EXPECT_EQ(interval.HasStaticValue(&Context), hsvNo);
    EXPECT_TRUE(ColumnExpr(u"c").HasStaticValue(&Context) == hsvNo);
    // A literal counts as an aggregate in the lenient test but not in the strict one, which
    // IsPureAggregateExpression uses.
    EXPECT_TRUE(literals.Term(0)->Factor(0)->IsAggregate(false));
    EXPECT_FALSE(literals.Term(0)->Factor(0)->IsAggregate(true));
    // 1 + 2 is no literal, static as it is: IsLiteral needs a single term with a single factor.
    // The title follows the same line, with EXPR for several terms and the column's name for a
    // lone column.
    EXPECT_FALSE(literals.IsLiteral());
    EXPECT_TRUE(interval.IsLiteral());
    EXPECT_EQ(mixed.GetTitle(false), u"EXPR");
    EXPECT_EQ(ColumnExpr(u"c").GetTitle(false), u"c");
}

TEST_F(ArithmeticTest, StreamsCopiesAndHostileStreams) {
    // Three terms, the first of two factors with a negated divisor, so that both operator kinds
    // and the unary minus pass through the stream. The types need not fit together, as no type or
    // value is asked for here.
    auto& e = NewExpr();
    TkrSqlTerm& t = AddTerm(e);
    AddInt(t, 6);
    AddLit<TkrSqlFloatLiteral>(t, moDiv, true).SetValueStr(u"1.5");
    AddLit<TkrSQLStringLiteral>(AddTerm(e, aoConcat)).SetValueStr(u"x");
    AddColumn(AddTerm(e, aoMinus), u"c");
    const auto bytes = test_expr::StreamOf(e);
    const auto loaded = test_expr::ReadBack(bytes, &Statement);
    EXPECT_TRUE(loaded->Equals(e));
    EXPECT_EQ(loaded->ToString(), e.ToString());
    EXPECT_EQ(e.ToString(), u" 6 /  - 1.5 || 'x' - c");
    // The clone belongs to the parent passed in, not to the parent of the source.
    const auto clone = e.Clone(&Statement);
    EXPECT_TRUE(clone->Equals(e));
    EXPECT_EQ(clone->Parent(), &Statement);
    // Every cut of the stream and every flipped byte ends in an engine error or a node, never a crash.
    for (size_t cut = 0; cut < bytes.size(); ++cut) {
        // The cuts run from the empty stream to one byte short of the full one, and each of them
        // has to raise.
        const std::vector<uint8_t> shortBytes(bytes.begin(),
                                              bytes.begin() + static_cast<std::ptrdiff_t>(cut));
        EXPECT_NE(ErrorOf([&] { test_expr::ReadBack(shortBytes, &Statement); }), u"(nothing raised)") << cut;
    }
    // The top bit of one byte changes at a time; in the highest byte of an int32 count this makes
    // the count negative. Unlike a cut, a flip may still load as a different valid node, so the
    // outcome is not compared and the call just has to come back.
    for (size_t at = 0; at < bytes.size(); ++at) {
        std::vector<uint8_t> flipped = bytes;
        flipped[at] ^= 0x80;
        ErrorOf([&] { test_expr::ReadBack(flipped, &Statement); });
    }
}

}  // namespace
}  // namespace kr
