// Built-in scalar functions compiled from SQL text (as the argument of SIGNAL, whose statement node is a
// probe of these tests) and evaluated over columns the context supplies.
#include <algorithm>

#include "engine/sql/builder/build_test_support.h"
#include "engine/sql/expr/aggregates.h"
#include "engine/sql/expr/scalar_functions.h"

namespace kr {
namespace {

using os::Variant;
using test_build::Compiled;
using test_build::ExpressionCompileTest;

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
    EXPECT_EQ(Eval(u"CAST(2.9 AS INT)").AsInt64(), 2);
    EXPECT_EQ(Eval(u"CAST(-2.9 AS INT)").AsInt64(), -2);
    EXPECT_NEAR(Eval(u"CAST(d AS DECIMAL(10, 2))").AsDouble(), 1.23, 1e-9);
    EXPECT_EQ(Eval(u"CAST('12345' AS CHAR(3))").AsString(), u"123");
    EXPECT_EQ(Eval(u"CAST(4000000000 AS DWORD)").AsDouble(), 4000000000.0);
    EXPECT_EQ(Eval(u"CAST('true' AS BOOLEAN)").AsBoolean(), true);
    EXPECT_EQ(Eval(u"-CAST('7' AS SMALLINT)").AsInt64(), -7);
    EXPECT_EQ(Eval(u"CAST(CAST(5 AS VARCHAR(4)) || '1' AS BIGINT) + 1").AsInt64(), 52);
    EXPECT_TRUE(Eval(u"CAST(NULL AS INT)").IsNull());
    EXPECT_TRUE(Eval(u"CAST(n AS VARCHAR(5))").IsNull());
    EXPECT_TRUE(Eval(u"CAST(n AS BYTE)").IsNull());
}

TEST_F(FunctionCompileTest, CastErrors) {
    struct Case {
        const char16_t* Text;
        const char16_t* Error;
    };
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

TEST_F(FunctionCompileTest, CastNodeTypeTextAndStream) {
    Column(u"i", krtInt32, Variant(12));
    Compiled& cast = Compile(u"CAST(i AS NVARCHAR(20) COLLATE 'de_DE' IGNORE WIDTH)");
    EXPECT_EQ(cast.Expr().GetType(&Context), krtWideString);
    EXPECT_EQ(cast.Expr().GetSize(&Context), 20);
    EXPECT_EQ(cast.Expr().GetTitle(false), u"CAST");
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
    for (const char16_t* text :
         {u"CAST(i AS NVARCHAR(21) COLLATE 'de_DE' IGNORE WIDTH)", u"CAST(i AS NVARCHAR(20) COLLATE 'de_DE')",
          u"CAST(i AS NVARCHAR(20))", u"CAST(i AS NVARCHAR(20) COLLATE 'fr_FR' IGNORE WIDTH)"})
        EXPECT_FALSE(Compile(text).Expr().Equals(cast.Expr()));

    // CAST(NULL AS ...) has no operand: it is not deterministic and streams without one.
    Compiled& null = Compile(u"CAST(NULL AS DECIMAL(10, 2))");
    EXPECT_EQ(null.Expr().ToString(), u" CAST(NULL AS  DECIMAL(10, 2) )");
    EXPECT_FALSE(FuncFactor(null).IsDeterministic(&Context, false));
    EXPECT_TRUE(FuncFactor(cast).IsDeterministic(&Context, false));
    std::unique_ptr<TkrSqlSimpleExpression> loadedNull = RoundTrip(null);
    EXPECT_TRUE(loadedNull->Equals(null.Expr()));
    EXPECT_TRUE(loadedNull->GetValue(&Context).IsNull());
}

TEST_F(FunctionCompileTest, Extract) {
    Column(u"d", krtDate, Variant::FromDate(os::EncodeDate(2021, 1, 1)));
    EXPECT_EQ(Eval(u"EXTRACT(ISOWEEK FROM DATE '2021-01-01')").AsInt64(), 53);
    EXPECT_EQ(Eval(u"EXTRACT(ISOYEAR FROM d)").AsInt64(), 2020);
    EXPECT_EQ(Eval(u"EXTRACT(YEAR FROM d)").AsInt64(), 2021);
    EXPECT_EQ(Eval(u"EXTRACT(QUARTER FROM DATE '2021-11-30')").AsInt64(), 4);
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
    const auto at = std::search(versioned.begin(), versioned.end(), marker.begin(), marker.end());
    ASSERT_NE(at, versioned.end());
    os::BytesStream stream;
    TkrSqlPSMWriter writer(stream);
    for (auto byte = versioned.begin(); byte != at; ++byte) writer.WriteByte(*byte);  // the node's frame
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
    EXPECT_TRUE(old.Equals(cast));
}

}  // namespace
}  // namespace kr

namespace kr {
namespace {

using os::Variant;
using test_build::Compiled;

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
    EXPECT_EQ(Eval(u"NULLIF(3, NULL)").AsInt64(), 3);
    EXPECT_TRUE(Eval(u"NULLIF(n, n)").IsNull());
    EXPECT_EQ(Eval(u"NULLIF(s, 'ABC')").AsString(), u"abc");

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
    EXPECT_EQ(Compile(u"CASE WHEN i = 1 THEN b ELSE b END").Expr().GetType(&Context), krtWord16);
    EXPECT_EQ(Compile(u"CASE WHEN i = 1 THEN NULL ELSE 5 END").Expr().GetType(&Context),
              Compile(u"5").Expr().GetType(&Context));
    EXPECT_EQ(Compile(u"CASE WHEN i = 1 THEN NULL ELSE NULL END").Expr().GetType(&Context), krtBoolean);
    EXPECT_EQ(Error([&] { Compile(u"CASE WHEN i = 1 THEN c ELSE i END").Expr().GetType(&Context); }),
              u"Error: Type mismatch between cases in CASE statement");

    Compiled& simple = Compile(u"CASE i WHEN 1 THEN 'a' WHEN 2 THEN 'b' END");
    EXPECT_EQ(simple.Expr().GetTitle(false), u"CASE");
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
        Columns.clear();
        Column(u"v", aType, Variant::Null());
        Compiled& compiled = Compile(aText);
        TkrSqlAggregate& aggregate = AggregateOf(compiled);
        aggregate.CreateCounter(aggregate.SimpleExpression(), &Context);
        for (const Variant& value : aValues) {
            Columns[0].second.second = value;
            aggregate.Update(&Context);
        }
        return compiled.Expr().GetValue(&Context);
    }
};

TEST_F(AggregateTest, Accumulators) {
    const std::vector<Variant> ints = {Variant(1), Variant(2)};
    EXPECT_EQ(RunOver(u"AVG(v)", ints).AsInt64(), 1);
    EXPECT_EQ(RunOver(u"SUM(v)", ints).AsInt64(), 3);
    EXPECT_EQ(RunOver(u"COUNT(*)", {Variant(1), Variant::Null(), Variant(1)}).AsInt64(), 3);
    EXPECT_EQ(RunOver(u"COUNT(v)", {Variant(1), Variant::Null(), Variant(1)}).AsInt64(), 2);
    EXPECT_EQ(RunOver(u"COUNT(DISTINCT v)", {Variant(1), Variant::Null(), Variant(1), Variant(4)}).AsInt64(),
              2);
    EXPECT_EQ(RunOver(u"SUM(DISTINCT v)", {Variant(3), Variant(3), Variant(4)}).AsInt64(), 7);
    EXPECT_EQ(RunOver(u"MED(v)", {Variant(1), Variant(5), Variant(3), Variant(2)}).AsDouble(), 2.5);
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
    EXPECT_EQ(Error([&] { Compile(u"SUM(MAX(i) + 1)"); }), u"Aggregate functions may not be nested");
    EXPECT_EQ(Error([&] { Compile(u"AVG(COUNT(*))"); }), u"Aggregate functions may not be nested");
}

}  // namespace
}  // namespace kr
