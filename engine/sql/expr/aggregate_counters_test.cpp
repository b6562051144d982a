/*
 * Feeds short value sequences to the accumulators and compares the answers with results worked out
 * by hand. Most tests go through Aggregate, which plays the row loop: it builds an accumulator,
 * drops NULLs and repeated DISTINCT values, feeds the rest and asks for the final value. The
 * others drive an accumulator, the value set or the result type rules directly. The last test
 * feeds the same numbers with and without variants and requires the same outcome.
 */
#include "engine/sql/expr/aggregate_counters.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <tuple>

#include "engine/dictionary/bcd.h"
#include "engine/sql/expr/expr_test_support.h"
#include "engine/sql/expr/variant_arithmetic.h"
#include "platform/text.h"

namespace kr {
namespace {

using os::Variant;
using test_expr::ErrorOf;

// Feeds the values to a fresh accumulator as the aggregate's row loop would (NULLs skipped, DISTINCT
// values through the value set) and answers the aggregate's value.
Variant Aggregate(TkrSQLAggFunction aFunction, TkrFieldType aArgType, const std::vector<Variant>& aValues,
                  bool aDistinct = false) {
    // Only decimal arguments select the variant forms of MED and STD, the same choice
    // TkrSqlAggregate::CreateCounter makes.
    const bool variantForm = aArgType == krtFmtBCD;
    auto counter = krCreateAggCounter(aFunction, aDistinct, variantForm);
    TkrSqlUniqueVariantList seen(nullptr);
    for (const Variant& v : aValues) {
        if (v.IsNull()) continue;
        // AddValue also inserts, so it stands last and runs only when the set matters. MIN and MAX
        // bypass the set because a repeated value cannot change an extreme.
        if (aDistinct && aFunction != agMin && aFunction != agMax && !seen.AddValue(v)) continue;
        if (aFunction == agCount)
            counter->Increment();
        else
            counter->Add(v);
    }
    // The result type matters for AVG: an integer type truncates the quotient, a double type keeps
    // its fraction.
    return krAggregateValue(aFunction, *counter, krAggResultType(aFunction, true, aArgType));
}

Variant I(int32_t v) { return Variant::FromInt32(v); }
Variant D(double v) { return Variant::FromDouble(v); }
Variant S(const char16_t* v) { return Variant::FromString(v); }
Variant Bcd(const char16_t* v) { return krFmtBcdToVariant(krStrToFmtBcd(v)); }

TEST(AggregateCounters, NumericResults) {
    // The average 1.5 is cut to 1 and comes back as Int64, although the argument is Int32.
    EXPECT_EQ(Aggregate(agAvg, krtInt32, {I(1), I(2)}).Type(), os::varInt64);
    EXPECT_EQ(Aggregate(agAvg, krtInt32, {I(1), I(2)}).AsInt64(), 1);
    // The sum -3 over two values is -1.5; rounding down would answer -2 instead.
    EXPECT_EQ(Aggregate(agAvg, krtInt32, {I(-1), I(-2)}).AsInt64(), -1);  // toward zero
    EXPECT_DOUBLE_EQ(Aggregate(agAvg, krtDouble, {D(1), D(2)}).AsDouble(), 1.5);
    // With an even count the median is the mean of the middle pair: sorted 1, 2, 3, 5 gives (2 +
    // 3) / 2. Unlike AVG, it keeps its fraction over integers.
    EXPECT_DOUBLE_EQ(Aggregate(agMed, krtInt32, {I(1), I(5), I(3), I(2)}).AsDouble(), 2.5);
    EXPECT_DOUBLE_EQ(Aggregate(agMed, krtInt32, {I(9), I(1), I(5)}).AsDouble(), 5);
    // The mean is 5 and the squared deviations add up to 32. Dividing by n - 1 = 7 gives a root of
    // about 2.138; dividing by 8 would give exactly 2.
    const double sd = Aggregate(agSTD, krtInt32, {I(2), I(4), I(4), I(4), I(5), I(5), I(7), I(9)}).AsDouble();
    EXPECT_NEAR(sd, 2.138, 0.0005);
    EXPECT_EQ(Aggregate(agSTD, krtInt32, {I(7)}).AsInt32(), 0);
    EXPECT_EQ(Aggregate(agSum, krtInt32, {I(1), Variant::Null(), I(2)}).AsInt64(), 3);
    EXPECT_EQ(Aggregate(agMin, krtInt32, {I(3), I(-4), I(8)}).AsInt32(), -4);
    EXPECT_EQ(Aggregate(agMax, krtNullString, {S(u"b"), S(u"c"), S(u"a")}).AsString(), u"c");
    EXPECT_EQ(Aggregate(agCount, krtInt32, {I(1), Variant::Null(), I(1), I(2)}).AsInt64(), 3);
    // The NULL is skipped and the second 1 is found in the value set, which leaves 1 and 2.
    EXPECT_EQ(Aggregate(agCount, krtInt32, {I(1), Variant::Null(), I(1), I(2)}, true).AsInt64(), 2);
    EXPECT_EQ(Aggregate(agSum, krtInt32, {I(2), I(2), I(3)}, true).AsInt64(), 5);
}

TEST(AggregateCounters, NoRowsGiveNullAndCountZero) {
    // Each function is asked twice, once without rows and once with a single NULL row, since a
    // group of NULLs must look like an empty one.
    for (TkrSQLAggFunction f : {agMin, agMax, agSum, agAvg, agMed, agSTD}) {
        SCOPED_TRACE(static_cast<int>(f));
        EXPECT_TRUE(Aggregate(f, krtInt32, {}).IsNull());
        EXPECT_TRUE(Aggregate(f, krtInt32, {Variant::Null()}).IsNull());
    }
    EXPECT_EQ(Aggregate(agCount, krtInt32, {}).AsInt64(), 0);
    // LIST answers an empty text here, not NULL like the functions above.
    EXPECT_EQ(Aggregate(agList, krtNullString, {}).AsString(), u"");
}

TEST(AggregateCounters, IntegerSumIsExactAndRaisesOnOverflow) {
    // A sum that passed through a double would lose the last 1, so the exact comparison below
    // would fail.
    const int64_t big = (int64_t{1} << 53) + 1;  // not representable as a double
    EXPECT_EQ(Aggregate(agSum, krtInt64, {Variant::FromInt64(big), I(2)}).AsInt64(), big + 2);
    const Variant max = Variant::FromInt64(std::numeric_limits<int64_t>::max());
    EXPECT_EQ(ErrorOf([&] { Aggregate(agSum, krtInt64, {max, I(1)}); }), u"Arithmetic overflow");
    // A single unsigned value of 2^64 - 1 is already beyond the signed 64-bit range, so it
    // overflows without a second value.
    EXPECT_EQ(ErrorOf([&] { Aggregate(agSum, krtInt64, {Variant::FromUInt64(~uint64_t{0})}); }),
              u"Arithmetic overflow");
    // A floating value makes the sum a double from then on.
    EXPECT_DOUBLE_EQ(Aggregate(agSum, krtDouble, {I(1), D(0.5), I(2)}).AsDouble(), 3.5);
}

TEST(AggregateCounters, DecimalsAndOtherNumericKinds) {
    // The integer 1 joins the decimal sum without changing its kind, and the digits stay exact:
    // 0.1 + 0.2 + 1 is 1.3.
    const Variant sum = Aggregate(agSum, krtFmtBCD, {Bcd(u"0.1"), Bcd(u"0.2"), I(1)});
    ASSERT_TRUE(krVarIsFmtBcd(sum));
    EXPECT_EQ(krFmtBcdToText(VarToBcd(sum)), u"1.3");
    EXPECT_EQ(krFmtBcdToText(VarToBcd(Aggregate(agMed, krtFmtBCD, {Bcd(u"1.5"), Bcd(u"2.5")}))), u"2");
    // The mean is 2 and the squared deviations add up to 2; divided by n - 1 = 1 this leaves the
    // root of 2.
    EXPECT_DOUBLE_EQ(Aggregate(agSTD, krtFmtBCD, {Bcd(u"1"), Bcd(u"3")}).AsDouble(), std::sqrt(2.0));
    // The double forms take unsigned 64-bit values and decimals instead of counting them as 0.
    EXPECT_DOUBLE_EQ(
        Aggregate(agMed, krtWord32, {Variant::FromUInt64(10), Variant::FromUInt64(20)}).AsDouble(), 15);
    // Created with aVariantForm false, so that the double form itself meets a decimal and an
    // unsigned value. They stand for 1 and 3, so the result is again the root of 2.
    auto std = krCreateAggCounter(agSTD, false, false);
    std->Add(Bcd(u"1"));
    std->Add(Variant::FromUInt64(3));
    EXPECT_DOUBLE_EQ(std->GetSTD().AsDouble(), std::sqrt(2.0));
}

TEST(AggregateCounters, List) {
    // The NULL leaves no empty item between the commas, and the tab after c is trimmed like a
    // blank.
    EXPECT_EQ(Aggregate(agList, krtNullString, {S(u" a "), S(u"b"), Variant::Null(), S(u"c\t")}).AsString(),
              u"a, b, c");
    // The spelling that arrives first is kept: A comes before a, and b before B. The output is
    // then sorted, so A precedes b although b was fed first.
    EXPECT_EQ(Aggregate(agList, krtNullString, {S(u"b"), S(u"A"), S(u"a"), S(u"B")}, true).AsString(),
              u"A, b");
    EXPECT_EQ(Aggregate(agList, krtNullString, {S(u"x\r\ny"), S(u"z")}).AsString(), u"x\r\ny, z");
    // The refusal comes from asking for the result type, before any accumulator exists.
    EXPECT_EQ(ErrorOf([] { krAggResultType(agList, true, krtInt32); }),
              u"The LIST aggregate function expects an argument of character type");
}

TEST(AggregateCounters, ResetStartsANewGroupAndWrongQuestionsRaise) {
    auto sum = krCreateAggCounter(agSum, false, false);
    // The floating value turns the sum into a double. Reset must undo that as well as the total,
    // which is why the kind is checked below, not only the value.
    sum->Add(D(1.5));
    sum->Reset();
    sum->Add(I(2));
    EXPECT_EQ(sum->GetSum().Type(), os::varInt64);
    EXPECT_EQ(sum->GetSum().AsInt64(), 2);
    EXPECT_EQ(ErrorOf([&] { sum->GetMed(); }), u"Not implemented");
    // MIN needs a value to compare, so counting a row without one is refused.
    EXPECT_EQ(ErrorOf([&] { krCreateAggCounter(agMin, false, false)->Increment(); }), u"Not implemented");
}

TEST(AggregateCounters, ResultTypes) {
    struct Case {
        TkrSQLAggFunction f;
        TkrFieldType arg;
        TkrFieldType result;
    };
    // SUM widens Int16 to Int64 while AVG keeps the argument's type. AVG over a date still has a
    // result type, Double, although krAggValidType refuses that argument: the two functions answer
    // separately.
    const Case cases[] = {
        {agCount, krtNullString, krtInt64},
        {agSum, krtInt16, krtInt64},
        {agAvg, krtInt16, krtInt16},
        {agSum, krtSingle, krtDouble},
        {agMed, krtSingle, krtSingle},
        {agMax, krtExtended, krtDouble},
        {agSum, krtCurrency, krtCurrency},
        {agAvg, krtFmtBCD, krtFmtBCD},
        {agAvg, krtDate, krtDouble},
        {agMin, krtDate, krtDate},
        {agList, krtWideString, krtNullString},
    };
    for (const Case& c : cases)
        EXPECT_EQ(krAggResultType(c.f, true, c.arg), c.result) << static_cast<int>(c.f);
    // Without an argument the Int32 passed here has no effect; with it, SUM would answer Int64.
    EXPECT_EQ(krAggResultType(agSum, false, krtInt32), krtDouble);
    EXPECT_TRUE(krAggValidType(agSum, krtFmtBCD));
    EXPECT_FALSE(krAggValidType(agAvg, krtDate));
    EXPECT_TRUE(krAggValidType(agMin, krtDate));
}

TEST(AggregateCounters, UniqueValueListComparesByValueAcrossKinds) {
    TkrSqlUniqueVariantList list(nullptr);
    // The integer 5 counts as one value whatever its width, while the text 5 is a different value.
    EXPECT_TRUE(list.AddValue(I(5)));
    EXPECT_FALSE(list.AddValue(Variant::FromInt64(5)));
    EXPECT_FALSE(list.AddValue(Variant::FromInt16(5)));
    EXPECT_TRUE(list.AddValue(S(u"5")));
    // 5000 values are far more than the 967 chains at the start, so the table has to grow, and the
    // lookup of 4999 then shows that entries are still found.
    for (int i = 0; i < 5000; ++i) list.AddValue(I(i));
    EXPECT_FALSE(list.AddValue(I(4999)));
    list.Clear();
    EXPECT_TRUE(list.AddValue(I(5)));
}

// Feeding a number without a variant must leave every accumulator as the variant would: the value, its
// kind, the count, NaN and signed zeros under MIN and MAX, the switch to a double sum, the overflow, and
// the decimal sum, which takes numbers only as variants. Each sequence is fed both ways and the answers
// compared.
TEST(AggregateCounters, DirectNumbersActAsTheirVariants) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const int64_t max = std::numeric_limits<int64_t>::max();
    struct Case {
        const char* Name;
        std::vector<Variant> Values;
    } cases[] = {
        {"int32", {I(3), I(-4), I(8), I(-4), I(0)}},
        {"int64", {Variant::FromInt64(max - 5), Variant::FromInt64(-7), Variant::FromInt64(4)}},
        {"int64 overflow", {Variant::FromInt64(max), Variant::FromInt64(1), Variant::FromInt64(2)}},
        {"doubles", {D(1.5), D(-0.0), D(0.0), D(-2.25), D(inf)}},
        {"NaN among doubles", {D(1), D(nan), D(-3), D(nan), D(2)}},
        {"NaN first", {D(nan), D(5), D(-5)}},
        {"integers then doubles", {I(1), I(2), D(0.5), I(7), D(-1.25)}},
        {"doubles then integers", {D(0.5), I(2), I(-9)}},
        {"decimal first", {Bcd(u"0.1"), I(2), D(0.5)}},
    };
    // Runs one sequence to its end or to the first error and answers the error, the value's kind,
    // its text and the count, so that one comparison covers them all.
    const auto answers = [](TkrSQLAggFunction aFunction, const std::vector<Variant>& aValues, bool aDirect) {
        auto counter = krCreateAggCounter(aFunction, false, false);
        std::u16string error;
        try {
            for (const Variant& v : aValues) {
                // A value of neither kind, such as a decimal, is not offered directly. An
                // accumulator that answers false has not counted the value, so the Add that
                // follows cannot count it twice.
                const bool taken =
                    aDirect &&
                    (v.IsFloat()         ? counter->AddDouble(v.AsDouble())
                     : krVarIsInteger(v) ? counter->AddInteger(v.AsInt64(), v.Type() == os::varInt64)
                                         : false);
                if (!taken) counter->Add(v);
            }
        } catch (const os::Exception& e) {
            // The error is kept, not rethrown, so the value and count left behind by an overflow
            // are compared too.
            error = e.Message();
        }
        // The first value alone decides the result type, so a sequence of integers then doubles is
        // averaged as an integer column. Both ways of feeding share this choice.
        const TkrFieldType argType = aValues[0].IsFloat() ? krtDouble : krtInt64;
        const Variant value =
            krAggregateValue(aFunction, *counter, krAggResultType(aFunction, true, argType));
        // NaN is unequal to itself and -0.0 equals 0.0, so comparing doubles would fail on the
        // first and miss the second. Both get a text of their own.
        const std::u16string text =
            value.IsFloat() && std::isnan(value.AsDouble())                              ? u"NaN"
            : value.IsFloat() && std::signbit(value.AsDouble()) && value.AsDouble() == 0 ? u"-0"
                                                                                         : value.AsString();
        return std::make_tuple(error, value.Type(), text, counter->Count());
    };
    for (const Case& c : cases) {
        for (TkrSQLAggFunction f : {agMin, agMax, agSum, agAvg}) {
            SCOPED_TRACE(std::string(c.Name) + " " + os::Utf16ToUtf8(krAggFunctionName(f)));
            EXPECT_EQ(answers(f, c.Values, true), answers(f, c.Values, false));
        }
    }
    // Agreement alone would also hold if both ways were wrong, so a few answers are pinned down.
    // The indexes follow the order of cases: 2 is the int64 overflow, 3 the doubles, 4 the NaN
    // among doubles.
    EXPECT_EQ(std::get<0>(answers(agSum, cases[2].Values, true)), u"Arithmetic overflow");
    EXPECT_EQ(std::get<2>(answers(agMin, cases[3].Values, true)), u"-2.25");
    EXPECT_EQ(std::get<2>(answers(agMax, cases[4].Values, true)), u"NaN");
    // Accumulators without a direct form say so and count nothing.
    for (TkrSQLAggFunction f : {agMed, agSTD, agList}) {
        auto counter = krCreateAggCounter(f, false, false);
        EXPECT_FALSE(counter->AddInteger(1, false));
        EXPECT_FALSE(counter->AddDouble(1));
        EXPECT_EQ(counter->Count(), 0);
    }
}

}  // namespace
}  // namespace kr
