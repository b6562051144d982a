// Built-in scalar functions compiled from SQL text (as the argument of SIGNAL, whose statement node is a
// probe of these tests) and evaluated over columns the context supplies.
#include <algorithm>

#include "engine/sql/builder/build_test_support.h"
#include "engine/sql/expr/aggregates.h"
#include "engine/sql/expr/scalar_functions.h"
#include "engine/sql/routines/standard_functions.h"

namespace kr {
namespace {

using os::Variant;
using test_build::Compiled;
using test_build::ExpressionCompileTest;

// Base of the function tests: a compiled text is taken apart down to the node of its function, or
// sent through a node stream and back. The first two helpers expect a text that is a single
// function call.
class FunctionCompileTest : public ExpressionCompileTest {
  protected:
    TkrSqlFacFunc& FuncFactor(Compiled& aCompiled) {
        TkrSqlFac* factor = aCompiled.Expr().SingleFactor();
        EXPECT_TRUE(factor != nullptr && factor->Is<TkrSqlFacFunc>());
        return static_cast<TkrSqlFacFunc&>(*factor);
    }
    TkrSqlsfCast& CastOf(Compiled& aCompiled) {
        return static_cast<TkrSqlsfCast&>(*FuncFactor(aCompiled).ScalarFunc());
    }
    // The expression written to a node stream and read back under the probe.
    std::unique_ptr<TkrSqlSimpleExpression> RoundTrip(Compiled& aCompiled) {
        std::unique_ptr<TkrSqlNode> node =
            test_expr::ReadBack(test_expr::StreamOf(aCompiled.Expr()), aCompiled.Block->Statement(0));
        EXPECT_TRUE(node->Is<TkrSqlSimpleExpression>());
        return std::unique_ptr<TkrSqlSimpleExpression>(static_cast<TkrSqlSimpleExpression*>(node.release()));
    }
};

TEST_F(FunctionCompileTest, CastValues) {
    Column(u"n", krtInt32, Variant::Null());
    Column(u"d", krtDouble, Variant(1.23456));
    // Decimals are cut toward zero: 2.9 gives 2 and -2.9 gives -2.
    EXPECT_EQ(Eval(u"CAST(2.9 AS INT)").AsInt64(), 2);
    EXPECT_EQ(Eval(u"CAST(-2.9 AS INT)").AsInt64(), -2);
    EXPECT_NEAR(Eval(u"CAST(d AS DECIMAL(10, 2))").AsDouble(), 1.23, 1e-9);
    // Text that is too long for CHAR(3) is cut without an error; a number that is too long raises
    // one, see CastErrors.
    EXPECT_EQ(Eval(u"CAST('12345' AS CHAR(3))").AsString(), u"123");
    // 4000000000 exceeds a signed 32-bit integer but fits DWORD, so the value would not survive a
    // signed type of that width.
    EXPECT_EQ(Eval(u"CAST(4000000000 AS DWORD)").AsDouble(), 4000000000.0);
    EXPECT_EQ(Eval(u"CAST('true' AS BOOLEAN)").AsBoolean(), true);
    EXPECT_EQ(Eval(u"-CAST('7' AS SMALLINT)").AsInt64(), -7);
    EXPECT_EQ(Eval(u"CAST(CAST(5 AS VARCHAR(4)) || '1' AS BIGINT) + 1").AsInt64(), 52);
    // NULL passes through as NULL, be it a literal or a column, even for BYTE with its range
    // check.
    EXPECT_TRUE(Eval(u"CAST(NULL AS INT)").IsNull());
    EXPECT_TRUE(Eval(u"CAST(n AS VARCHAR(5))").IsNull());
    EXPECT_TRUE(Eval(u"CAST(n AS BYTE)").IsNull());
}

TEST_F(FunctionCompileTest, CastErrors) {
    struct Case {
        const char16_t* Text;
        const char16_t* Error;
    };
    // 256 is one above the largest byte and -1 one below the smallest word. In the last text
    // SIGNAL and a blank take 7 characters and the part through the parenthesis after CHAR takes
    // 15, so the oversized number starts at pos 23.
    const Case cases[] = {
        {u"CAST(256 AS BYTE)", u"Range error while casting: byte value out of range:256"},
        {u"CAST(-1 AS WORD)", u"Range error while casting: word value out of range:-1"},
        {u"CAST(12345 AS CHAR(3))",
         u"Error in statement: Invalid cast at line 1, pos 8 string data truncation"},
        {u"CAST(5 AS DECIMAL(2, 2))", u"DECIMAL precision must be greater than scale"},
        {u"CAST('yes' AS BOOLEAN)", u"Error in statement: Invalid cast at line 1, pos 8"},
        {u"CAST('abc' AS DATE)",
         u"Error in statement: Cast error: The string \"abc\" does not represent a valid SQL date"},
        {u"CAST(1 AS CHAR(99999999999))", u"Value out of range at line 1, pos 23"},
    };
    for (const Case& c : cases) {
        const std::u16string error = Error([&] { Eval(c.Text); });
        EXPECT_EQ(error, c.Error) << std::string(error.begin(), error.end());
    }
}

// One CAST over rows of changing values names its location in every error, and a copy names its own.
TEST_F(FunctionCompileTest, CastErrorsOfLaterRowsAndCopies) {
    Column(u"c", krtNullString, Variant(u"yes"));
    Compiled& cast = Compile(u"CAST(c AS BOOLEAN)");
    const std::u16string invalid = u"Error in statement: Invalid cast at line 1, pos 8";
    EXPECT_EQ(Error([&] { cast.Expr().GetValue(&Context); }), invalid);
    // The column's value is changed in place while the compiled tree stays, as for the next row of
    // a scan.
    Columns[0].second.second = Variant(u"true");
    EXPECT_TRUE(cast.Expr().GetValue(&Context).AsBoolean());
    Columns[0].second.second = Variant(u"maybe");
    // The failure after a good row must name the location again, so an evaluation may not use it
    // up.
    EXPECT_EQ(Error([&] { cast.Expr().GetValue(&Context); }), invalid);
    // Two leading blanks move CAST from pos 8 to pos 10, which shows that each tree keeps its own
    // location.
    Compiled& other = Compile(u"  CAST(c AS BOOLEAN)");
    EXPECT_EQ(Error([&] { other.Expr().GetValue(&Context); }),
              u"Error in statement: Invalid cast at line 1, pos 10");
    for (Compiled* source : {&cast, &other}) {
        // Column c still holds maybe, so source and copy both raise. The copy must repeat pos 8 or
        // pos 10 of its own source.
        const std::unique_ptr<TkrSqlNode> copy = source->Expr().Clone(source->Expr().Parent());
        EXPECT_EQ(Error([&] { static_cast<TkrSqlSimpleExpression&>(*copy).GetValue(&Context); }),
                  Error([&] { source->Expr().GetValue(&Context); }));
    }
}

TEST_F(FunctionCompileTest, CastNodeTypeTextAndStream) {
    Column(u"i", krtInt32, Variant(12));
    Compiled& cast = Compile(u"CAST(i AS NVARCHAR(20) COLLATE 'de_DE' IGNORE WIDTH)");
    EXPECT_EQ(cast.Expr().GetType(&Context), krtWideString);
    EXPECT_EQ(cast.Expr().GetSize(&Context), 20);
    EXPECT_EQ(cast.Expr().GetTitle(false), u"CAST");
    // The printed text leaves out collation and flags, so equality below has to be tested on the
    // node and not through ToString.
    EXPECT_EQ(cast.Expr().ToString(), u" CAST( i AS  NVARCHAR(20) )");
    EXPECT_EQ(cast.Expr().GetValue(&Context).AsString(), u"12");
    TkrSqlsfCast& node = CastOf(cast);
    EXPECT_EQ(node.CollationNameStr(), u"de_DE");
    ASSERT_NE(node.CompareFlags(), nullptr);
    EXPECT_TRUE(node.CompareFlags()->FIgnoreWidth);

    std::unique_ptr<TkrSqlSimpleExpression> loaded = RoundTrip(cast);
    EXPECT_TRUE(loaded->Equals(cast.Expr()));
    EXPECT_EQ(loaded->ToString(), cast.Expr().ToString());
    EXPECT_EQ(loaded->GetValue(&Context).AsString(), u"12");
    std::unique_ptr<TkrSqlNode> copy = cast.Expr().Clone(cast.Block->Statement(0));
    EXPECT_TRUE(copy->Equals(cast.Expr()));

    // Target, decimals, size, names and flags all take part in equality; names ignore case.
    Compiled& other = Compile(u"CAST(i AS NVARCHAR(20) COLLATE 'DE_de' IGNORE WIDTH)");
    EXPECT_TRUE(other.Expr().Equals(cast.Expr()));
    // Differences one by one: the size, the missing flag, the missing collation and flag together,
    // and another collation name.
    for (const char16_t* text :
         {u"CAST(i AS NVARCHAR(21) COLLATE 'de_DE' IGNORE WIDTH)", u"CAST(i AS NVARCHAR(20) COLLATE 'de_DE')",
          u"CAST(i AS NVARCHAR(20))", u"CAST(i AS NVARCHAR(20) COLLATE 'fr_FR' IGNORE WIDTH)"})
        EXPECT_FALSE(Compile(text).Expr().Equals(cast.Expr()));

    // CAST(NULL AS ...) has no operand: it is not deterministic and streams without one.
    Compiled& null = Compile(u"CAST(NULL AS DECIMAL(10, 2))");
    EXPECT_EQ(null.Expr().ToString(), u" CAST(NULL AS  DECIMAL(10, 2) )");
    EXPECT_FALSE(FuncFactor(null).IsDeterministic(&Context, false));
    // With an operand CAST is as deterministic as the operand: a literal is, a column supplied from
    // outside is not.
    EXPECT_TRUE(FuncFactor(Compile(u"CAST(5 AS NVARCHAR(20))")).IsDeterministic(&Context, false));
    EXPECT_FALSE(FuncFactor(cast).IsDeterministic(&Context, true));
    std::unique_ptr<TkrSqlSimpleExpression> loadedNull = RoundTrip(null);
    EXPECT_TRUE(loadedNull->Equals(null.Expr()));
    EXPECT_TRUE(loadedNull->GetValue(&Context).IsNull());
}

TEST_F(FunctionCompileTest, Extract) {
    Column(u"d", krtDate, Variant::FromDate(os::EncodeDate(2021, 1, 1)));
    // 1 January 2021 is a Friday. Its ISO week belongs to the year of that week's Thursday, 31
    // December 2020, so the week is 53 and the ISO year 2020 while YEAR gives 2021.
    EXPECT_EQ(Eval(u"EXTRACT(ISOWEEK FROM DATE '2021-01-01')").AsInt64(), 53);
    EXPECT_EQ(Eval(u"EXTRACT(ISOYEAR FROM d)").AsInt64(), 2020);
    EXPECT_EQ(Eval(u"EXTRACT(YEAR FROM d)").AsInt64(), 2021);
    EXPECT_EQ(Eval(u"EXTRACT(QUARTER FROM DATE '2021-11-30')").AsInt64(), 4);
    // SECOND carries the fraction, 30.500 as 30.5, and is therefore typed krtDouble; YEAR is
    // krtInt32.
    Compiled& second = Compile(u"EXTRACT(SECOND FROM TIME '10:20:30.500')");
    EXPECT_EQ(second.Expr().GetType(&Context), krtDouble);
    EXPECT_DOUBLE_EQ(second.Expr().GetValue(&Context).AsDouble(), 30.5);
    Compiled& year = Compile(u"EXTRACT(YEAR FROM d)");
    EXPECT_EQ(year.Expr().GetType(&Context), krtInt32);
    EXPECT_EQ(year.Expr().GetTitle(false), u"EXTRACT");
    EXPECT_EQ(year.Expr().ToString(), u" EXTRACT(YEAR FROM  d)");
    std::unique_ptr<TkrSqlSimpleExpression> loaded = RoundTrip(year);
    EXPECT_TRUE(loaded->Equals(year.Expr()));
    EXPECT_FALSE(Compile(u"EXTRACT(MONTH FROM d)").Expr().Equals(year.Expr()));
    EXPECT_EQ(Error([&] {
                  Compile(u"EXTRACT(YEAR FROM 'x')").Expr().GetType(&Context);
              }).rfind(u"Error in statement: Type mismatch", 0),
              0u);
}

// A CAST stored before names, code page, locale and flags were written: type, decimals, operand, size.
TEST_F(FunctionCompileTest, CastUnversionedLayout) {
    Compiled& holder = Compile(u"1");
    TkrSqlNode* owner = holder.Block->Statement(0);
    TkrSqlsfCast cast(owner);
    cast.SetTarget(krtNullString, 3, 1);
    const std::vector<uint8_t> versioned = test_expr::StreamOf(cast);
    const std::vector<uint8_t> marker = {0xFF, 0xFF, 0xFF, 0x7F};
    // The bytes ahead of the marker are kept as the node's frame, and the fields after it are
    // written anew in the old layout. Without a hit there would be no end to copy to, hence the
    // ASSERT.
    const auto at = std::search(versioned.begin(), versioned.end(), marker.begin(), marker.end());
    ASSERT_NE(at, versioned.end());
    os::BytesStream stream;
    TkrSqlPSMWriter writer(stream);
    for (auto byte = versioned.begin(); byte != at; ++byte) writer.WriteByte(*byte);  // the node's frame
    // The old order is type, decimals, operand flag, size; false says that no operand follows.
    // SetTarget takes the size before the decimals, so the 3 and the 1 change places here.
    writer.WriteInt(krtNullString);
    writer.WriteInt(1);
    writer.WriteBool(false);
    writer.WriteInt(3);
    std::unique_ptr<TkrSqlNode> loaded = test_expr::ReadBack(stream.TakeBytes(), owner);
    ASSERT_TRUE(loaded->Is<TkrSqlsfCast>());
    const auto& old = static_cast<const TkrSqlsfCast&>(*loaded);
    EXPECT_EQ(old.DataType(), krtNullString);
    EXPECT_EQ(old.Size(), 3);
    EXPECT_EQ(old.DecimalPlaces(), 1);
    EXPECT_EQ(old.Exp(), nullptr);
    EXPECT_EQ(old.CharacterSetStr(), u"");
    EXPECT_EQ(old.CompareFlags(), nullptr);
    // The members the old layout lacks must read as their defaults, or the node would differ from
    // the fresh CAST.
    EXPECT_TRUE(old.Equals(cast));
}

}  // namespace
}  // namespace kr

namespace kr {
namespace {

using os::Variant;
using test_build::Compiled;

// Sets AllowNull in the constructor, so that it holds before the first text of a test is
// evaluated; the fixtures derived from this one inherit it.
class ChoiceFunctionTest : public FunctionCompileTest {
  protected:
    ChoiceFunctionTest() { Context.AllowNull = true; }
};

TEST_F(ChoiceFunctionTest, CoalesceAndNullIf) {
    Column(u"n", krtInt32, Variant::Null());
    Column(u"s", krtNullString, Variant(u"abc"));
    // The first argument that is not NULL; the ones after it are not evaluated (1 / 0 would raise).
    EXPECT_EQ(Eval(u"COALESCE(n, 2, 1 / 0)").AsInt64(), 2);
    EXPECT_TRUE(Eval(u"COALESCE(n, NULL)").IsNull());
    EXPECT_EQ(Eval(u"COALESCE(NULL, s)").AsString(), u"abc");
    EXPECT_TRUE(Eval(u"NULLIF(NULL, 1)").IsNull());
    EXPECT_TRUE(Eval(u"NULLIF(3, 3)").IsNull());
    // A comparison with NULL is not true, so NULLIF keeps its first argument 3. NULLIF(n, n) is
    // NULL because n itself is.
    EXPECT_EQ(Eval(u"NULLIF(3, NULL)").AsInt64(), 3);
    EXPECT_TRUE(Eval(u"NULLIF(n, n)").IsNull());
    EXPECT_EQ(Eval(u"NULLIF(s, 'ABC')").AsString(), u"abc");

    // The result type covers all the arguments: krtInt32 with 2.5 gives krtDouble, although the
    // third argument is an integer again.
    Compiled& coalesce = Compile(u"COALESCE(n, 2.5, 1)");
    EXPECT_EQ(coalesce.Expr().GetType(&Context), krtDouble);
    EXPECT_EQ(coalesce.Expr().GetTitle(false), u"COALESCE");
    EXPECT_EQ(coalesce.Expr().ToString(), u" COALESCE( n, 2.5,  1)");
    Compiled& nullIf = Compile(u"NULLIF(s, 'x')");
    EXPECT_EQ(nullIf.Expr().GetType(&Context), krtNullString);
    EXPECT_EQ(nullIf.Expr().GetTitle(false), u"NULLIF");
    EXPECT_EQ(nullIf.Expr().ToString(), u" NULLIF( s , 'x')");
    for (Compiled* c : {&coalesce, &nullIf}) {
        std::unique_ptr<TkrSqlSimpleExpression> loaded = RoundTrip(*c);
        EXPECT_TRUE(loaded->Equals(c->Expr()));
        EXPECT_EQ(loaded->ToString(), c->Expr().ToString());
        EXPECT_TRUE(c->Expr().Clone(c->Block->Statement(0))->Equals(c->Expr()));
    }
    EXPECT_FALSE(Compile(u"COALESCE(n, 2.5)").Expr().Equals(coalesce.Expr()));
    EXPECT_FALSE(Compile(u"NULLIF(s, 'y')").Expr().Equals(nullIf.Expr()));
    Compiled& row = Compile(u"SYSTEM_ROW#");
    EXPECT_EQ(row.Expr().GetType(&Context), krtWord32);
    EXPECT_TRUE(row.Expr().GetValue(&Context).IsNull());
    EXPECT_EQ(row.Expr().ToString(), u" SYSTEM_ROW#");
    EXPECT_TRUE(RoundTrip(row)->Equals(row.Expr()));
    // A text argument after a number makes the result a text.
    EXPECT_EQ(Compile(u"COALESCE(n, 'a')").Expr().GetType(&Context), krtNullString);
}

}  // namespace
}  // namespace kr

namespace kr {
namespace {

using os::Variant;
using test_build::Compiled;

using CaseTest = ChoiceFunctionTest;

TEST_F(CaseTest, SearchedAndSimpleForms) {
    Column(u"n", krtInt32, Variant::Null());
    Column(u"i", krtInt32, Variant(2));
    struct Case {
        const char16_t* Text;
        const char16_t* Value;  // nullptr: NULL
    };
    // i is 2 and n is NULL. WHEN clauses are tried in order, so the second branch of the first
    // text gives two; with no branch taken the result is ELSE, or NULL without one.
    const Case cases[] = {
        {u"CASE WHEN i = 1 THEN 'one' WHEN i = 2 THEN 'two' ELSE 'many' END", u"two"},
        {u"CASE WHEN i > 5 THEN 'big' ELSE 'small' END", u"small"},
        {u"CASE WHEN n = 1 THEN 'x' END", nullptr},            // unknown is not true; no ELSE
        {u"CASE WHEN i = 2 THEN NULL ELSE 'y' END", nullptr},  // THEN NULL
        {u"CASE i WHEN 1 THEN 'one' WHEN 2 THEN 'two' END", u"two"},
        {u"CASE i WHEN 3 THEN 'three' END", nullptr},
        // A NULL operand takes no WHEN, not even WHEN NULL.
        {u"CASE n WHEN NULL THEN 'null' ELSE 'else' END", u"else"},
        {u"CASE NULL WHEN NULL THEN 'null' ELSE 'else' END", u"else"},
        {u"CASE n WHEN 1 THEN 'one' ELSE NULL END", nullptr},
    };
    for (const Case& c : cases) {
        const Variant value = Eval(c.Text);
        if (c.Value == nullptr)
            EXPECT_TRUE(value.IsNull()) << value.AsString().size();
        else
            EXPECT_EQ(value.AsString(), c.Value);
    }
}

TEST_F(CaseTest, ResultTypesTextAndStream) {
    Column(u"b", krtByte, Variant(uint8_t{7}));
    Column(u"c", krtChar, Variant(u"c"));
    Column(u"i", krtInt32, Variant(2));
    // Two BYTE branches give the wider krtWord16. A NULL branch has no say in the type, and with
    // only NULL branches the type falls back to krtBoolean.
    EXPECT_EQ(Compile(u"CASE WHEN i = 1 THEN b ELSE b END").Expr().GetType(&Context), krtWord16);
    EXPECT_EQ(Compile(u"CASE WHEN i = 1 THEN NULL ELSE 5 END").Expr().GetType(&Context),
              Compile(u"5").Expr().GetType(&Context));
    EXPECT_EQ(Compile(u"CASE WHEN i = 1 THEN NULL ELSE NULL END").Expr().GetType(&Context), krtBoolean);
    // A CHAR and an integer branch have no common type; the conflict shows when the type is asked
    // for, whichever branch a row would take.
    EXPECT_EQ(Error([&] { Compile(u"CASE WHEN i = 1 THEN c ELSE i END").Expr().GetType(&Context); }),
              u"Error: Type mismatch between cases in CASE statement");

    Compiled& simple = Compile(u"CASE i WHEN 1 THEN 'a' WHEN 2 THEN 'b' END");
    EXPECT_EQ(simple.Expr().GetTitle(false), u"CASE");
    // The text has no ELSE, yet the printed form spells out the ELSE NULL that it means.
    EXPECT_EQ(simple.Expr().ToString(), u" CASE  i WHEN  1 THEN 'a'  WHEN  2 THEN 'b' ELSE NULL END");
    Compiled& searched = Compile(u"CASE WHEN i = 1 THEN 'a' ELSE 'z' END");
    for (Compiled* c : {&simple, &searched}) {
        std::unique_ptr<TkrSqlSimpleExpression> loaded = RoundTrip(*c);
        EXPECT_TRUE(loaded->Equals(c->Expr()));
        EXPECT_EQ(loaded->ToString(), c->Expr().ToString());
        EXPECT_EQ(loaded->GetValue(&Context).AsString(), c->Expr().GetValue(&Context).AsString());
        EXPECT_TRUE(c->Expr().Clone(c->Block->Statement(0))->Equals(c->Expr()));
    }
    EXPECT_FALSE(simple.Expr().Equals(searched.Expr()));
    EXPECT_FALSE(Compile(u"CASE i WHEN 1 THEN 'a' WHEN 2 THEN 'c' END").Expr().Equals(simple.Expr()));
}

}  // namespace
}  // namespace kr

namespace kr {
namespace {

using os::Variant;
using test_build::Compiled;

// Runs an aggregate by hand, without a query: the fixture makes the counter, feeds it row after
// row and then reads the result.
class AggregateTest : public FunctionCompileTest {
  protected:
    TkrSqlAggregate& AggregateOf(Compiled& aCompiled) {
        TkrSqlFac* factor = aCompiled.Expr().SingleFactor();
        EXPECT_TRUE(factor != nullptr && factor->Is<TkrSqlFacAgg>());
        return *static_cast<TkrSqlFacAgg&>(*factor).Aggregate();
    }
    // The aggregate of aText run over the values of column v, one row each.
    Variant RunOver(std::u16string_view aText, const std::vector<Variant>& aValues,
                    TkrFieldType aType = krtInt32) {
        // The column list is emptied first, so v is entry 0 in each run and the loop can replace
        // its value there. Its first value is only a placeholder; the type is what counts.
        Columns.clear();
        Column(u"v", aType, Variant::Null());
        Compiled& compiled = Compile(aText);
        TkrSqlAggregate& aggregate = AggregateOf(compiled);
        // The counter has to exist before the first Update. It is made even when no row follows,
        // which is how MAX over nothing is tested.
        aggregate.CreateCounter(aggregate.SimpleExpression(), &Context);
        for (const Variant& value : aValues) {
            Columns[0].second.second = value;
            aggregate.Update(&Context);
        }
        // The value is read from the whole expression, not from the aggregate, so that the minus
        // in -MAX(v) applies.
        return compiled.Expr().GetValue(&Context);
    }
};

TEST_F(AggregateTest, Accumulators) {
    const std::vector<Variant> ints = {Variant(1), Variant(2)};
    // The average of 1 and 2 is 1.5 and comes out as the integer 1, as AVG of integers is typed as
    // an integer.
    EXPECT_EQ(RunOver(u"AVG(v)", ints).AsInt64(), 1);
    EXPECT_EQ(RunOver(u"SUM(v)", ints).AsInt64(), 3);
    // COUNT(*) counts rows, so the NULL counts and the result is 3. COUNT(v) passes over it and
    // gives 2; with DISTINCT the values 1 and 4 are left.
    EXPECT_EQ(RunOver(u"COUNT(*)", {Variant(1), Variant::Null(), Variant(1)}).AsInt64(), 3);
    EXPECT_EQ(RunOver(u"COUNT(v)", {Variant(1), Variant::Null(), Variant(1)}).AsInt64(), 2);
    EXPECT_EQ(RunOver(u"COUNT(DISTINCT v)", {Variant(1), Variant::Null(), Variant(1), Variant(4)}).AsInt64(),
              2);
    EXPECT_EQ(RunOver(u"SUM(DISTINCT v)", {Variant(3), Variant(3), Variant(4)}).AsInt64(), 7);
    // Sorted, the values are 1, 2, 3, 5; with an even number of them the median is the mean of the
    // middle two, (2 + 3) / 2 = 2.5.
    EXPECT_EQ(RunOver(u"MED(v)", {Variant(1), Variant(5), Variant(3), Variant(2)}).AsDouble(), 2.5);
    // The mean is 5 and the squared differences add up to 32. Dividing by n - 1 = 7 and taking the
    // root gives 2.138; dividing by 8 would give 2.
    EXPECT_NEAR(RunOver(u"STD(v)",
                        {Variant(2.0), Variant(4.0), Variant(4.0), Variant(4.0), Variant(5.0), Variant(5.0),
                         Variant(7.0), Variant(9.0)},
                        krtDouble)
                    .AsDouble(),
                2.138, 0.001);
    EXPECT_EQ(RunOver(u"LIST(v)", {Variant(u"a"), Variant(u"b"), Variant(u"c")}, krtNullString).AsString(),
              u"a, b, c");
    EXPECT_EQ(RunOver(u"MIN(v)", {Variant(4), Variant(2), Variant(9)}).AsInt64(), 2);
    EXPECT_EQ(RunOver(u"-MAX(v)", {Variant(4), Variant(2), Variant(9)}).AsInt64(), -9);
    // No row at all gives NULL, not 0.
    EXPECT_TRUE(RunOver(u"MAX(v)", {}).IsNull());
    EXPECT_EQ(Error([&] { RunOver(u"COUNT(DISTINCT v)", {}, krtBlob); }),
              u"Error in statement: The expression \"v\" has a data type (BINARY LARGE OBJECT), which is not "
              u"supported in DISTINCT operations");
}

TEST_F(AggregateTest, TitlesTypesTextAndStream) {
    Column(u"i", krtInt32, Variant(1));
    Column(u"s", krtNullString, Variant(u"x"));
    struct Case {
        const char16_t* Text;
        const char16_t* Title;
        TkrFieldType Type;
    };
    // A title shows DISTINCT but not ALL, prints COUNT(*) as COUNT() and calls the argument i *
    // 2.5 EXPR. SUM of krtInt32 widens to krtInt64, while AVG keeps krtInt32.
    const Case cases[] = {
        {u"COUNT(*)", u"COUNT()", krtInt64},        {u"COUNT(DISTINCT i)", u"COUNT(DISTINCT i)", krtInt64},
        {u"SUM(i)", u"SUM(i)", krtInt64},           {u"AVG(ALL i)", u"AVG(i)", krtInt32},
        {u"MAX(s)", u"MAX(s)", krtNullString},      {u"LIST(s)", u"LIST(s)", krtNullString},
        {u"SUM(i * 2.5)", u"SUM(EXPR)", krtDouble},
    };
    for (const Case& c : cases) {
        Compiled& compiled = Compile(c.Text);
        EXPECT_EQ(compiled.Expr().GetTitle(false), c.Title);
        EXPECT_EQ(compiled.Expr().GetType(&Context), c.Type);
        std::unique_ptr<TkrSqlSimpleExpression> loaded = RoundTrip(compiled);
        EXPECT_TRUE(loaded->Equals(compiled.Expr()));
        EXPECT_EQ(loaded->ToString(), compiled.Expr().ToString());
        EXPECT_TRUE(compiled.Expr().Clone(compiled.Block->Statement(0))->Equals(compiled.Expr()));
    }
    EXPECT_EQ(Compile(u"COUNT(*)").Expr().ToString(), u" COUNT(*)");
    EXPECT_EQ(Compile(u"SUM(DISTINCT i)").Expr().ToString(), u" SUM( DISTINCT i)");
    EXPECT_FALSE(Compile(u"SUM(DISTINCT i)").Expr().Equals(Compile(u"SUM(i)").Expr()));
    EXPECT_FALSE(Compile(u"SUM(i)").Expr().Equals(Compile(u"MAX(i)").Expr()));
    EXPECT_EQ(Error([&] { Compile(u"LIST(i)").Expr().GetType(&Context); }),
              u"The LIST aggregate function expects an argument of character type");
    // Nesting is refused by Compile alone, even where the inner aggregate is only part of the
    // argument.
    EXPECT_EQ(Error([&] { Compile(u"SUM(MAX(i) + 1)"); }), u"Aggregate functions may not be nested");
    EXPECT_EQ(Error([&] { Compile(u"AVG(COUNT(*))"); }), u"Aggregate functions may not be nested");
}

}  // namespace
}  // namespace kr

namespace kr {
namespace {

using os::Variant;
using test_build::Compiled;

// An expression's text for a failure message.
std::string Ascii(std::u16string_view aText) { return std::string(aText.begin(), aText.end()); }

class StringFunctionTest : public ChoiceFunctionTest {
  protected:
    // The value's text; "<null>" for NULL.
    std::u16string Text(std::u16string_view aExpression) {
        const Variant value = Eval(aExpression);
        return value.IsNull() ? u"<null>" : value.AsString();
    }
    struct TextCase {
        const char16_t* Text;
        const char16_t* Value;
    };
    // The error of typing the expression.
    std::u16string TypeError(std::u16string_view aExpression) {
        return Error([&] { Compile(aExpression).Expr().GetType(&Context); });
    }
    // Each expression's value as Text gives it.
    void ExpectTexts(std::initializer_list<TextCase> aCases) {
        for (const TextCase& c : aCases) EXPECT_EQ(Text(c.Text), c.Value) << Ascii(c.Text);
    }
    // The version in the node frame of the expression's function (marker, int32 version, name).
    int32_t StoredVersion(Compiled& aCompiled) {
        // The frame starts with one marker byte, then the version with its low byte first: 02 00
        // 00 00 gives 2. That is why at least 5 bytes are needed.
        const std::vector<uint8_t> bytes = test_expr::StreamOf(*FuncFactor(aCompiled).ScalarFunc());
        EXPECT_GE(bytes.size(), 5u);
        EXPECT_EQ(bytes[0], 0xFF);
        return bytes[1] | bytes[2] << 8 | bytes[3] << 16 | bytes[4] << 24;
    }
};

// Positions count from 1 and may lie outside the text; the span is cut to what exists. FROM 0 FOR
// 2 covers positions 0 and 1 and gives a. A side counts from that end: FROM 5 FOR RIGHT 2 runs
// left from e and gives de; FROM RIGHT 5 TO 2 starts at b and ends at e, since TO inherits RIGHT.
// Start and length at the largest 64-bit integer must not overflow when added.
TEST_F(StringFunctionTest, SubstringAndOverlaySpans) {
    // In wide text a character has two octets: octet 4 lies in b, and four octets make two
    // characters, bc. In narrow text octets 4 to 7 give def, the last being past the end. OVERLAY
    // without FOR replaces as many characters as it inserts, so XY at 3 replaces cd; FOR 0
    // replaces none and a start past the end appends.
    ExpectTexts({
        {u"SUBSTRING('abcdef' FROM 2 FOR 3)", u"bcd"},
        {u"SUBSTRING('abcdef' FROM 0 FOR 2)", u"a"},
        {u"SUBSTRING('abcdef' FROM -1)", u"abcdef"},
        {u"SUBSTRING('abcdef' FROM 5 FOR -1)", u""},
        {u"SUBSTRING('abcdef' FROM 10)", u""},
        {u"SUBSTRING('abcdef' FROM RIGHT 2)", u"abcde"},
        {u"SUBSTRING('abcdef' FROM RIGHT 2 FOR 3)", u"cde"},
        {u"SUBSTRING('abcdef' FROM RIGHT 2 FOR LEFT 3)", u"ef"},
        {u"SUBSTRING('abcdef' FROM 2 TO 4)", u"bcd"},
        {u"SUBSTRING('abcdef' FROM 5 FOR RIGHT 2)", u"de"},
        {u"SUBSTRING('abcdef' FROM LEFT 2 TO RIGHT 2)", u"bcde"},
        {u"SUBSTRING('abcdef' FROM RIGHT 5 TO 2)", u"bcde"},
        {u"SUBSTRING('abcdef' FROM 9223372036854775807 FOR 9223372036854775807)", u""},
        {u"SUBSTRING(N'abcdef' FROM 4 FOR 4 USING OCTETS)", u"bc"},
        {u"SUBSTRING('abcdef' FROM 4 FOR 4 USING OCTETS)", u"def"},
        {u"SUBSTRING('abcdef' FROM NULL)", u"<null>"},
        {u"SUBSTRING('abcdef' FROM 1 FOR NULL)", u"<null>"},
        {u"SUBSTRING(NULL FROM 1)", u"<null>"},
        {u"SUBSTRING(X'616263' FROM 2)", u"bc"},
        {u"OVERLAY('abcdef' PLACING 'XY' FROM 3)", u"abXYef"},
        {u"OVERLAY('abcdef' PLACING 'XY' FROM 3 FOR 0)", u"abXYcdef"},
        {u"OVERLAY('abc' PLACING 'XY' FROM 9)", u"abcXY"},
        {u"OVERLAY('abcdef' PLACING 'XY' FROM RIGHT 1)", u"abcdXY"},
        {u"OVERLAY('abcdef' PLACING NULL FROM 1)", u"<null>"},
    });
}

TEST_F(StringFunctionTest, SubstringSimilar) {
    Column(u"p", krtNullString, Variant(u"[0-9]+"));
    // The pattern is searched for anywhere in the text and the first hit is returned. Without a
    // hit SUBSTRING returns the text and OVERLAY leaves it as it was, so neither gives an empty
    // string or NULL.
    ExpectTexts({
        {u"SUBSTRING('abc123' SIMILAR TO '[0-9]+')", u"123"},
        {u"SUBSTRING('abc123' SIMILAR '[x]+')", u"abc123"},  // no match: the whole text
        {u"SUBSTRING('ab12cd34' SIMILAR TO '([a-z]+)([0-9]+)' GROUP 2)", u"12"},
        {u"SUBSTRING('ab12' SIMILAR TO '(?<digits>[0-9]+)' GROUP 'digits')", u"12"},
        {u"SUBSTRING('ab12' SIMILAR TO '(x)?[0-9]+' GROUP 1)", u"ab12"},  // the group took no part
        {u"SUBSTRING('ABC' SIMILAR TO 'b+' IGNORE CASE)", u"B"},
        {u"SUBSTRING('ABC' SIMILAR TO 'b+')", u"ABC"},
        {u"SUBSTRING('abc' SIMILAR TO NULL)", u"<null>"},
        {u"SUBSTRING('abc' SIMILAR TO 'b' GROUP NULL)", u"<null>"},
        {u"SUBSTRING('x42y' SIMILAR TO p)", u"42"},
        {u"OVERLAY('abc123def' PLACING '#' SIMILAR TO '[0-9]+')", u"abc#def"},
        {u"OVERLAY('abc' PLACING '#' SIMILAR TO '[0-9]+')", u"abc"},
    });

    // A pattern from a column is compiled again for every row, not kept from the first one.
    Compiled& perRow = Compile(u"SUBSTRING('ab12' SIMILAR TO p)");
    EXPECT_EQ(perRow.Expr().GetValue(&Context).AsString(), u"12");
    // The new pattern must give ab from the same tree; a pattern kept from the first row would
    // give 12 again.
    Columns[0].second.second = Variant(u"[a-z]+");
    EXPECT_EQ(perRow.Expr().GetValue(&Context).AsString(), u"ab");

    EXPECT_EQ(Error([&] {
                  Eval(u"SUBSTRING('abc' SIMILAR TO '(')");
              }).rfind(u"Error in regular expression at offset 1: ", 0),
              0u);
    // The pattern has one group, so number 2 and the name none are errors, unlike a group that
    // exists but took no part in the match.
    EXPECT_EQ(Error([&] {
                  Eval(u"SUBSTRING('abc' SIMILAR TO '(b)' GROUP 2)");
              }).rfind(u"Error in regular expression: ", 0),
              0u);
    EXPECT_EQ(Error([&] {
                  Eval(u"SUBSTRING('abc' SIMILAR TO '(b)' GROUP 'none')");
              }).rfind(u"Error in regular expression: ", 0),
              0u);
    // Catastrophic backtracking ends at the limits SIMILAR TO runs under.
    const std::u16string hostile = u"SUBSTRING('" + std::u16string(40, u'a') + u"!' SIMILAR TO '(a+)+$')";
    // The $ cannot match before the exclamation mark, and the nested plus signs let the 40 letters
    // be divided in about 2 to the 39th ways.
    EXPECT_EQ(Error([&] { Eval(hostile); }), u"Regular expression exceeded its match limit");
}

TEST_F(StringFunctionTest, OverlayOfDateTimeComponents) {
    Column(u"t", krtDateTime, Variant::FromDate(os::EncodeDate(2024, 1, 31) + os::EncodeTime(10, 20, 30, 0)));
    auto date = [&](std::u16string_view aText) { return Eval(aText).AsDouble(); };
    // 29 February does not exist in 2023, so the day falls back to 28; in the leap year 2028 it
    // stays. Likewise 31 January moved to month 2 becomes 29 February 2024.
    EXPECT_DOUBLE_EQ(date(u"OVERLAY(DATE '2024-02-29' PLACING 2023 IN YEAR)"), os::EncodeDate(2023, 2, 28));
    EXPECT_DOUBLE_EQ(date(u"OVERLAY(DATE '2024-02-29' PLACING 2028 IN YEAR)"), os::EncodeDate(2028, 2, 29));
    EXPECT_DOUBLE_EQ(date(u"OVERLAY(DATE '2024-01-31' PLACING 2 IN MONTH)"), os::EncodeDate(2024, 2, 29));
    EXPECT_DOUBLE_EQ(date(u"OVERLAY(DATE '2024-01-31' PLACING 5 IN DAY)"), os::EncodeDate(2024, 1, 5));
    // Times are fractions of a day in a double, so a small tolerance is allowed. Minutes, seconds
    // and date stay as they were.
    EXPECT_NEAR(date(u"OVERLAY(t PLACING 7 IN HOUR)"),
                os::EncodeDate(2024, 1, 31) + os::EncodeTime(7, 20, 30, 0), 1e-9);
    // Seconds may have a fraction: 12.25 becomes 12 seconds and 250 milliseconds.
    EXPECT_NEAR(date(u"OVERLAY(TIME '10:20:30' PLACING 12.25 IN SECOND)"), os::EncodeTime(10, 20, 12, 250),
                1e-9);
    EXPECT_TRUE(Eval(u"OVERLAY(DATE '2024-01-31' PLACING NULL IN DAY)").IsNull());
    Compiled& year = Compile(u"OVERLAY(t PLACING 2020 IN YEAR)");
    EXPECT_EQ(year.Expr().GetType(&Context), krtDateTime);
    EXPECT_EQ(year.Expr().ToString(), u" OVERLAY( t PLACING  2020 IN YEAR)");
    EXPECT_TRUE(RoundTrip(year)->Equals(year.Expr()));
    for (const char16_t* text :
         {u"OVERLAY(DATE '2024-01-31' PLACING 32 IN DAY)", u"OVERLAY(DATE '2024-01-31' PLACING 13 IN MONTH)",
          u"OVERLAY(TIME '10:20:30' PLACING 61 IN MINUTE)"})
        EXPECT_FALSE(Error([&] { Eval(text); }).empty()) << Ascii(text);
    EXPECT_EQ(TypeError(u"OVERLAY('abc' PLACING 1 IN YEAR)").rfind(u"Error in statement: Type mismatch", 0),
              0u);
}

TEST_F(StringFunctionTest, PositionTrimAndLengths) {
    Column(u"w", krtWideString, Variant(u"abc"));
    Column(u"a", krtNullString, Variant(u"abc"));
    // The last byte is zero and still counts in the lengths of 3 below, so the blob is not treated
    // as a terminated string.
    Column(u"b", krtBlob, Variant(std::vector<uint8_t>{'x', 'y', 0}));
    Column(u"c", krtChar, Variant(u"x"));
    // Positions count from 1, so 0 is free to mean not found, and an empty text is found at 1.
    // With OCTETS the third character of wide text is reported at 6, twice its position, and of
    // narrow text at 3. TRIM with a single value takes it as the source and removes blanks.
    ExpectTexts({
        {u"POSITION('' IN 'abc')", u"1"},
        {u"POSITION('x' IN 'abc')", u"0"},
        {u"POSITION('b' IN 'abc')", u"2"},
        {u"POSITION('B' IN 'abc')", u"0"},
        {u"POSITION(NULL IN 'abc')", u"<null>"},
        {u"POSITION('a' IN NULL)", u"<null>"},
        {u"POSITION('c' IN w USING OCTETS)", u"6"},
        {u"POSITION('c' IN a USING OCTETS)", u"3"},
        {u"POSITION('y' IN b)", u"2"},
        {u"TRIM('  a  ')", u"a"},
        {u"TRIM(LEADING 'x' FROM 'xxaxx')", u"axx"},
        {u"TRIM(TRAILING 'x' FROM 'xxaxx')", u"xxa"},
        {u"TRIM(BOTH 'x' FROM 'xxaxx')", u"a"},
        {u"TRIM(c FROM 'xxaxx')", u"a"},
        {u"TRIM(LEADING FROM '  a ')", u"a "},
        {u"TRIM(FROM '  a ')", u"a"},
        {u"TRIM('x' FROM NULL)", u"<null>"},
        {u"TRIM('xxxx' || '')", u"xxxx"},
        {u"CHAR_LENGTH(w)", u"3"},
        {u"CHARACTER_LENGTH(w USING OCTETS)", u"6"},
        {u"CHAR_LENGTH(a USING OCTETS)", u"3"},
        {u"CHAR_LENGTH(w USING CHARACTERS)", u"3"},
        {u"OCTET_LENGTH(a)", u"3"},
        {u"OCTET_LENGTH(w)", u"6"},
        {u"OCTET_LENGTH(b)", u"3"},
        {u"CHAR_LENGTH(b)", u"3"},
        {u"CHAR_LENGTH(NULL)", u"<null>"},
        {u"OCTET_LENGTH('')", u"0"},
    });

    // A trim character must be one character: 'xy' has two, a is a string column whose length is
    // not known from its type, and 1 is a number. The column c of type krtChar was accepted above.
    for (const char16_t* text : {u"TRIM('xy' FROM a)", u"TRIM(a FROM a)", u"TRIM(1 FROM a)"})
        EXPECT_EQ(
            Error([&] { Compile(text).Expr().GetType(&Context); })
                .rfind(u"Error in statement: Type mismatch in Trim. First parameter character must be of "
                       u"type CHAR or a string of length 1! [",
                       0),
            0u)
            << Ascii(text);
    // LEADING alone leaves neither a trim character nor a source. The position is that of TRIM,
    // not of the closing parenthesis.
    EXPECT_EQ(Error([&] { Compile(u"TRIM(LEADING)"); }), u"TRIM expects a value to trim at line 1, pos 8");
    EXPECT_EQ(TypeError(u"POSITION(DATE '2024-01-01' IN a)").rfind(u"Error in statement: Type mismatch", 0),
              0u);
}

TEST_F(StringFunctionTest, NodesTypeTextCopyAndStream) {
    Column(u"s", krtNullString, Variant(u"abcdef"));
    Column(u"w", krtWideString, Variant(u"abcdef"));
    struct Case {
        const char16_t* Text;
        const char16_t* Title;
        TkrFieldType Type;
        const char16_t* Printed;
        int32_t Version;
    };
    // The stored version depends on what the node uses: 1 for a plain FROM and FOR, 2 where the
    // third argument has a side of its own or is a TO, 3 with SIMILAR. The printed text drops the
    // unit in POSITION and SUBSTRING, so the unit's round trip is judged by Equals and by the
    // value.
    const Case cases[] = {
        {u"POSITION('c' IN s USING OCTETS)", u"POSITION", krtInt32, u" POSITION('c' IN  s)", 1},
        {u"SUBSTRING(w FROM 2 FOR 3)", u"SUBSTRING", krtWideString, u" SUBSTRING( w FROM  2 FOR  3)", 1},
        {u"SUBSTRING(s FROM 5 FOR RIGHT 2)", u"SUBSTRING", krtNullString,
         u" SUBSTRING( s FROM  5 FOR RIGHT  2)", 2},
        {u"SUBSTRING(s FROM RIGHT 2 TO 4 USING OCTETS)", u"SUBSTRING", krtNullString,
         u" SUBSTRING( s FROM RIGHT  2 TO  4)", 2},
        {u"SUBSTRING(s SIMILAR TO 'b(c)' IGNORE CASE GROUP 1)", u"SUBSTRING", krtNullString,
         u" SUBSTRING( s SIMILAR TO 'b(c)' IGNORE CASE  GROUP  1)", 3},
        {u"OVERLAY(s PLACING 'XY' FROM 3 FOR 1)", u"OVERLAY", krtNullString,
         u" OVERLAY( s PLACING 'XY' FROM  3 FOR  1)", 1},
        {u"TRIM(LEADING 'a' FROM s)", u"TRIM", krtNullString, u" TRIM(LEADING 'a' FROM  s)", 1},
        {u"TRIM(w)", u"TRIM", krtWideString, u" TRIM(BOTH  w)", 1},
        {u"CHAR_LENGTH(w USING OCTETS)", u"CHARACTER_LENGTH", krtInt32, u" CHAR_LENGTH( w USING OCTETS )", 1},
        {u"OCTET_LENGTH(w)", u"OCTET_LENGTH", krtInt32, u" OCTET_LENGTH( w)", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Ascii(c.Text));
        Compiled& compiled = Compile(c.Text);
        EXPECT_EQ(compiled.Expr().GetTitle(false), c.Title);
        EXPECT_EQ(compiled.Expr().GetType(&Context), c.Type);
        EXPECT_EQ(compiled.Expr().ToString(), c.Printed);
        EXPECT_EQ(StoredVersion(compiled), c.Version);
        const Variant value = compiled.Expr().GetValue(&Context);
        std::unique_ptr<TkrSqlSimpleExpression> loaded = RoundTrip(compiled);
        EXPECT_TRUE(loaded->Equals(compiled.Expr()));
        EXPECT_EQ(loaded->ToString(), compiled.Expr().ToString());
        EXPECT_EQ(loaded->GetValue(&Context).AsString(), value.AsString());
        std::unique_ptr<TkrSqlNode> copy = compiled.Expr().Clone(compiled.Block->Statement(0));
        EXPECT_TRUE(copy->Equals(compiled.Expr()));
        EXPECT_EQ(static_cast<TkrSqlSimpleExpression&>(*copy).GetValue(&Context).AsString(),
                  value.AsString());
    }
    // Every option takes part in equality, and the class does (SUBSTRING is not OVERLAY).
    const char16_t* base = u"SUBSTRING(s FROM 2 FOR 3)";
    // Each text differs from the base in a single part, except the last three, which are other
    // functions over the same column.
    for (const char16_t* text :
         {u"SUBSTRING(s FROM RIGHT 2 FOR 3)", u"SUBSTRING(s FROM 2 FOR RIGHT 3)", u"SUBSTRING(s FROM 2 TO 3)",
          u"SUBSTRING(s FROM 2 FOR 3 USING OCTETS)", u"SUBSTRING(s FROM 2)", u"SUBSTRING(s FROM 2 FOR 4)",
          u"OVERLAY(s PLACING '' FROM 2 FOR 3)", u"TRIM(s)", u"CHAR_LENGTH(s)"})
        EXPECT_FALSE(Compile(text).Expr().Equals(Compile(base).Expr())) << Ascii(text);
    EXPECT_FALSE(Compile(u"SUBSTRING(s SIMILAR TO 'b')")
                     .Expr()
                     .Equals(Compile(u"SUBSTRING(s SIMILAR TO 'b' IGNORE CASE)").Expr()));
    EXPECT_FALSE(Compile(u"TRIM(LEADING s)").Expr().Equals(Compile(u"TRIM(s)").Expr()));
    EXPECT_FALSE(Compile(u"CHAR_LENGTH(s)").Expr().Equals(Compile(u"OCTET_LENGTH(s)").Expr()));
    EXPECT_FALSE(
        Compile(u"POSITION('a' IN s)").Expr().Equals(Compile(u"POSITION('a' IN s USING OCTETS)").Expr()));
    // FROM 5 FOR RIGHT 2 keeps its FOR direction through the stream.
    Compiled& right = Compile(u"SUBSTRING(s FROM 5 FOR RIGHT 2)");
    // If the side of FOR were lost, two characters would run right from position 5 and give ef.
    EXPECT_EQ(RoundTrip(right)->GetValue(&Context).AsString(), u"de");
}

}  // namespace
}  // namespace kr

namespace kr {
namespace {

using os::Variant;

// Built-in functions called by name from SQL text resolve through the process-wide hub.
class BuiltinCallTest : public ChoiceFunctionTest {
  protected:
    // The hub is installed by the constructor, so names can be resolved before the first text of a
    // test is evaluated.
    BuiltinCallTest() { krInstallSqlFunctionHub(); }
};

TEST_F(BuiltinCallTest, ResultsFromText) {
    EXPECT_EQ(Eval(u"ABS(-5)").AsInt64(), 5);
    // The remainder takes the sign of the dividend: -7 is -2 * 3 - 1.
    EXPECT_EQ(Eval(u"MOD(-7, 3)").AsInt64(), -1);
    EXPECT_EQ(Eval(u"MOD(7.6, 3)").AsInt64(), 2);
    // ROUND takes a half away from zero, -2.5 to -3; BROUND takes it to the even neighbour, 2.5 to
    // 2.
    EXPECT_EQ(Eval(u"ROUND(-2.5)").AsDouble(), -3);
    EXPECT_EQ(Eval(u"BROUND(2.5)").AsInt64(), 2);
    EXPECT_EQ(Eval(u"CEILING(2.1)").AsInt64(), 3);
    EXPECT_DOUBLE_EQ(Eval(u"LOG(2, 8)").AsDouble(), 3);
    // Here the marker is the function's own result, not the one that the Text helper supplies for
    // NULL.
    EXPECT_EQ(Eval(u"TOSTRING(NULL)").AsString(), u"<null>");
    EXPECT_EQ(Eval(u"TOSTRINGLEN('abcdef', 3)").AsString(), u"abc");
    EXPECT_EQ(Eval(u"NCHR(65)").AsString(), u"A");
    EXPECT_EQ(Eval(u"ORD('A')").AsInt64(), 65);
    EXPECT_TRUE(Eval(u"EQUIVALENT(NULL, NULL)").AsBoolean());
    EXPECT_EQ(Error([&] { Eval(u"ATAN('x')"); }),
              u"The ARCTAN function only accepts numeric argument values");
    // The clock functions read the start time set in the context, so the results do not depend on
    // when the test runs. The 0.25 is 06:00; CURRENT_DATE drops it and works with or without
    // parentheses.
    Context.SetStartDateTime(os::EncodeDate(2024, 3, 5) + 0.25);
    EXPECT_DOUBLE_EQ(Eval(u"CURRENT_TIMESTAMP()").AsDouble(), os::EncodeDate(2024, 3, 5) + 0.25);
    EXPECT_EQ(Eval(u"TOSTRING(CURRENT_DATE())").AsString(), u"2024-03-05");
    EXPECT_DOUBLE_EQ(Eval(u"CURRENT_DATE").AsDouble(), os::EncodeDate(2024, 3, 5));
    EXPECT_EQ(Eval(u"@@FETCH_STATUS").AsInt64(), -1);
    // From the inside out: ABCDEF, BCD, 3.
    EXPECT_EQ(Eval(u"CHAR_LENGTH(SUBSTRING(UPPER('abcdef') FROM 2 FOR 3))").AsInt64(), 3);
}

}  // namespace
}  // namespace kr
