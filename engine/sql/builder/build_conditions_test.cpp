// Search conditions compiled from SQL text (as a parenthesised condition, the argument of the probe
// statement) and evaluated over columns read through the context's external column hooks.
#include <chrono>
#include <set>

#include "engine/dictionary/locale_descriptor.h"
#include "engine/sql/builder/build_test_support.h"
#include "engine/sql/expr/predicates.h"
#include "engine/sql/query/sql_subqueries.h"
#include "engine/sql/routines/standard_functions.h"

namespace kr {
namespace {

using os::Variant;
using test_build::Compiled;

// These tests check parsing, three-valued evaluation, simplification and storage of SQL
// conditions. A test declares its columns, compiles a text, then evaluates the resulting tree
// against the column values held in Columns. Entries of Columns stand in the order of the Column
// calls, and tests overwrite them by index to move a compiled condition to another row without
// compiling again. NewForms rewrites the compiled block in place, so what is read from the tree
// after it is the simplified form.
class ConditionTest : public test_build::ExpressionCompileTest {
  protected:
    // Unwraps the one factor that a parenthesised text compiles to, so it fits results of
    // CompileCond and not a bare value expression. The reference points into the compiled tree.
    static TkrSqlCondExp& Cond(Compiled& aCompiled) {
        auto* factor = aCompiled.Expr().SingleFactor();
        EXPECT_TRUE(factor != nullptr && factor->Is<TkrSqlFacCond>());
        return *static_cast<TkrSqlFacCond*>(factor)->Condition();
    }
    // The added parentheses make the text a condition factor, which Cond relies on. They also
    // count in the positions that error messages report.
    Compiled& CompileCond(std::u16string_view aText) { return Compile(u"(" + std::u16string(aText) + u")"); }
    // "T", "F" or "U".
    std::string Truth(std::u16string_view aText) {
        // A NULL result stands for UNKNOWN and has to be tested first, because it has no boolean
        // to read.
        const Variant v = Eval(u"(" + std::u16string(aText) + u")");
        return v.IsNull() ? "U" : v.AsBoolean() ? "T" : "F";
    }
    // The condition's single predicate.
    static TkrSqlCP& Predicate(Compiled& aCompiled) {
        // Takes the first factor of the first term, so the text should hold a single predicate; a
        // NOT before it belongs to the factor and is not visible here.
        return *Cond(aCompiled).CondTerm(0)->CondFactor(0)->CondPrimary();
    }
    // The "New form:" lines the block logs while simplifying the text (the line prefix cut off).
    std::vector<std::u16string> NewForms(Compiled& aCompiled) {
        // Logging is turned on before Simplify, as the lines are collected while it runs. Simplify
        // changes the block itself, so a caller that needs the unsimplified condition has to
        // compile the text a second time.
        aCompiled.Block->SetVerboseLogging(true);
        aCompiled.Block->Simplify(&Context);
        std::vector<std::u16string> forms;
        // Keeps the log's order, so the last entry is the final form. The 9 is the length of "New
        // form:", which leaves the text beginning right behind the colon.
        for (const std::u16string& line : aCompiled.Block->LogList()->Lines())
            if (const size_t at = line.find(u"New form:"); at != std::u16string::npos)
                forms.push_back(line.substr(at + 9));
        return forms;
    }
    // Cuts each UTF-16 unit down to one char, which keeps ASCII text intact; it serves the
    // messages and comparisons of these tests, whose SQL texts are ASCII.
    static std::string Narrow(std::u16string_view aText) { return std::string(aText.begin(), aText.end()); }
};

// Indexed [p][q] with 0 for TRUE, 1 for FALSE and 2 for UNKNOWN. For example kKleeneAnd[1][2] is
// "F", since FALSE decides an AND whatever the other side is, while kKleeneOr[1][2] is "U". Both
// tables are symmetric, so one cell serves both operand orders.
constexpr const char* kKleeneAnd[3][3] = {{"T", "F", "U"}, {"F", "F", "F"}, {"U", "F", "U"}};
constexpr const char* kKleeneOr[3][3] = {{"T", "T", "T"}, {"T", "F", "U"}, {"T", "U", "U"}};

TEST_F(ConditionTest, KleeneLogicInEveryFactorOrder) {
    // The order has to match the index order of the two tables above.
    const Variant values[3] = {Variant(true), Variant(false), Variant::Null()};
    // The empty start values are overwritten in the loop. As the first two columns declared, p is
    // Columns[0] and q is Columns[1]; a column declared ahead of them would shift both.
    Column(u"p", krtBoolean, Variant());
    Column(u"q", krtBoolean, Variant());
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            Columns[0].second.second = values[i];
            Columns[1].second.second = values[j];
            SCOPED_TRACE(std::to_string(i) + "," + std::to_string(j));
            EXPECT_EQ(Truth(u"p AND q"), kKleeneAnd[i][j]);
            EXPECT_EQ(Truth(u"q AND p"), kKleeneAnd[i][j]);
            EXPECT_EQ(Truth(u"p OR q"), kKleeneOr[i][j]);
            EXPECT_EQ(Truth(u"q OR p"), kKleeneOr[i][j]);
            // The expected value is the AND cell negated, with UNKNOWN staying UNKNOWN. The
            // std::string on the right makes == compare characters; two const char* would compare
            // addresses.
            EXPECT_EQ(Truth(u"NOT (p AND q)"), kKleeneAnd[i][j] == std::string("U")   ? "U"
                                               : kKleeneAnd[i][j] == std::string("T") ? "F"
                                                                                      : "T");
        }
    // UNKNOWN OR FALSE is UNKNOWN, so its NOT selects nothing either.
    Columns[0].second.second = Variant::Null();
    // With p NULL and q FALSE, an evaluator that collapsed UNKNOWN into FALSE would answer "T" to
    // both negations below.
    Columns[1].second.second = Variant(false);
    EXPECT_EQ(Truth(u"NOT (p OR q)"), "U");
    EXPECT_EQ(Truth(u"NOT (q OR p)"), "U");
    // A decisive value ends the evaluation: the division by zero behind it is never reached.
    Column(u"z", krtInt32, Variant(0));
    // q is still FALSE here, which settles the AND; in the next check NOT q is TRUE and settles
    // the OR.
    EXPECT_EQ(Truth(u"q AND 1 / z = 1"), "F");
    EXPECT_EQ(Truth(u"NOT q OR 1 / z = 1"), "T");
    // p is NULL and does not settle an AND, so the right side has to be evaluated and the division
    // by zero surfaces. Error gives "(nothing raised)" when its callback finishes normally.
    EXPECT_NE(test_build::ExpressionCompileTest::Error([&] { Truth(u"p AND 1 / z = 1"); }),
              u"(nothing raised)");
}

TEST_F(ConditionTest, ComparisonsAreUnknownWithNull) {
    Column(u"n", krtInt32, Variant::Null());
    Column(u"a", krtInt32, Variant(5));
    // NULL is tried on both sides of each operator, including = and <>, where a plain value
    // comparison could be tempted to give a definite answer.
    for (const char16_t* op : {u"=", u"<>", u"<", u"<=", u">", u">="}) {
        EXPECT_EQ(Truth(u"n " + std::u16string(op) + u" a"), "U") << Narrow(op);
        EXPECT_EQ(Truth(u"a " + std::u16string(op) + u" n"), "U") << Narrow(op);
    }
    EXPECT_EQ(Truth(u"a = 5"), "T");
    EXPECT_EQ(Truth(u"a <> 5"), "F");
    EXPECT_EQ(Truth(u"a >= 5 AND a < 6"), "T");
    EXPECT_EQ(Truth(u"'abc' < 'abd'"), "T");
    // The position is that of the operator token, counted from the start of the probe statement.
    // In "(a <> NULL)" the operator is character 4, and 7 characters precede the text, giving 11.
    // The refusal comes from building the tree, so compiling is enough to raise it.
    EXPECT_EQ(
        Error([&] { CompileCond(u"a <> NULL"); }),
        u"Comparing against literal NULL is not allowed ( at line 1, pos 11). Use an IS NULL test instead");
    // Here the location is the operand that does not fit: the literal is character 6 of "(a =
    // 'x')", and 6 + 7 gives 13.
    EXPECT_EQ(Error([&] { Truth(u"a = 'x'"); }),
              u"Error in statement: Type mismatch at line 1, pos 13 ['x']");
    Column(u"d", krtDate, Variant::FromDate(os::EncodeDate(2024, 1, 1)));
    // A column refuses a type it does not fit at its own place; a date and a time fit each other there
    // and meet the comparison's check.
    EXPECT_EQ(Error([&] { Truth(u"a = d"); }), u"Error in statement: Type mismatch at line 1, pos 13 [ d]");
    Column(u"tm", krtTime, Variant::FromDate(0.5));
    // This mismatch is reported by the comparison itself, so the position is the operator's again
    // (4 + 7 = 11) and the message quotes the whole comparison.
    EXPECT_EQ(Error([&] { Truth(u"d = tm"); }),
              u"Type mismatch (krtDate <> krtTime) when comparing  at line 1, pos 11 [ d = tm]");
    // The sub-query predicates compile (they run in the query tests) and print as written.
    for (const char16_t* text :
         {u"EXISTS (SELECT a FROM t)", u"a IN (SELECT a FROM t)", u"a > ALL (SELECT a FROM t)",
          u"UNIQUE (SELECT a FROM t)", u"a MATCH (SELECT a FROM t)", u"a MATCH UNIQUE FULL (SELECT a FROM t)",
          u"a MATCH PARTIAL (SELECT a FROM t)", u"a MATCH SIMPLE (SELECT a FROM t)"})
        EXPECT_EQ(Error([&] { CompileCond(text); }), u"(nothing raised)") << Narrow(text);
    // ToString gives a normalised text: it starts with a blank, and MATCH puts no blank before its
    // parenthesis while UNIQUE does.
    EXPECT_EQ(Predicate(CompileCond(u"a MATCH UNIQUE FULL (SELECT a FROM t)")).ToString(),
              u" a MATCH UNIQUE FULL(SELECT a FROM t)");
    EXPECT_EQ(Predicate(CompileCond(u"UNIQUE (SELECT a FROM t)")).ToString(), u" UNIQUE (SELECT a FROM t)");
}

TEST_F(ConditionTest, KeyRelationsOffered) {
    // The offered flag says whether the condition can be used as a relation on a field of table T;
    // field, op and argument describe that relation.
    struct Case {
        std::u16string text;
        bool offered;
        std::u16string field;
        TkrSqlRelOp op;
        std::u16string argument;
    };
    // The relation is normalised with the column on the left: "5 < t.a" is offered as a > 5, and
    // "NOT t.a > 3" as a <= 3, which agree for NULL too since both are unknown. LIKE 'ab_d%' gives
    // the literal prefix before its first wildcard, 'ab', and a pattern without wildcards becomes
    // an equality. Another table's column, a negated column value, NOT IN and a pattern starting
    // with % offer nothing.
    for (const Case& c :
         {Case{u"5 < t.a", true, u"a", roG, u" 5"}, Case{u"t.a <= 5", true, u"a", roLE, u" 5"},
          Case{u"u.a = 5", false, u"", roNone, u""}, Case{u"t.a IS NULL", true, u"a", roEQ, u"NULL"},
          Case{u"t.a IN (1, 2)", true, u"a", roInList, u""},
          Case{u"t.a NOT IN (1, 2)", false, u"", roNone, u""},
          Case{u"t.a LIKE 'ab_d%'", true, u"a", roBeginsWith, u"'ab'"},
          Case{u"t.a LIKE 'abc'", true, u"a", roEQ, u"'abc'"},
          Case{u"t.a NOT LIKE 'abc%'", true, u"a", roDoesNotBeginWith, u"'abc'"},
          Case{u"t.a LIKE '%abc'", false, u"", roNone, u""}, Case{u"NOT t.a > 3", true, u"a", roLE, u" 3"},
          Case{u"-t.a = 5", false, u"", roNone, u""}}) {
        Compiled& compiled = CompileCond(c.text);
        std::u16string field;
        TkrSqlRelOp op = roNone;
        TkrSqlNode* argument = nullptr;
        bool sameCase = true, nullTest = false;
        // The table is asked for as "T" though the texts write "t", so the name has to match
        // without regard to case. The variables declared above receive the relation.
        const bool offered = Cond(compiled).CondTerm(0)->CondFactor(0)->IsRelationTo(
            &Context, u"T", field, op, argument, sameCase, nullTest);
        SCOPED_TRACE(Narrow(c.text));
        EXPECT_EQ(offered, c.offered);
        // Without an offer the outputs are not examined, so the roNone and empty fields in such
        // rows of the table are fillers.
        if (!offered) continue;
        EXPECT_EQ(field, c.field);
        EXPECT_EQ(op, c.op);
        // An ASSERT, since the pointer is dereferenced below.
        ASSERT_NE(argument, nullptr);
        // An empty expected text, as for the IN list, means that the argument must exist but its
        // text is not compared.
        if (!c.argument.empty()) {
            EXPECT_EQ(argument->ToString(), c.argument);
        }
    }
}

TEST_F(ConditionTest, InListsAndBetween) {
    Column(u"n", krtInt32, Variant::Null());
    struct Case {
        std::u16string text;
        const char* truth;
    };
    // A NULL item can hide a match but not undo one: 3 IN (1, NULL) is unknown, while 1 IN (1,
    // NULL) is true. BETWEEN behaves as two comparisons joined by AND, so 5 NOT BETWEEN 1 AND n is
    // unknown: the lower bound holds and the upper one is undecided. Reversed bounds are not
    // swapped, trailing blanks do not count, and lists are given unsorted to show that item order
    // does not matter.
    for (const Case& c : {Case{u"3 IN (1, 2, 3)", "T"},
                          Case{u"3 NOT IN (1, 2)", "T"},
                          Case{u"3 NOT IN (1, 2, 3)", "F"},
                          Case{u"n IN (1, NULL)", "U"},
                          Case{u"n NOT IN (1, 2)", "U"},
                          Case{u"3 IN (1, NULL)", "U"},
                          Case{u"3 NOT IN (1, NULL)", "U"},
                          Case{u"1 IN (1, NULL)", "T"},
                          Case{u"1 NOT IN (1, NULL)", "F"},
                          Case{u"'ab  ' IN ('ab')", "T"},
                          Case{u"'ab' IN ('ab  ', 'x')", "T"},
                          Case{u"7 IN (9, 3, 7, 1)", "T"},
                          Case{u"8 IN (9, 3, 7, 1)", "F"},
                          Case{u"8 IN (9, NULL, 1)", "U"},
                          Case{u"2.0 IN (3, 2, 1)", "T"},
                          Case{u"2.5 IN (3, 2, 1)", "F"},
                          Case{u"5 BETWEEN 1 AND 10", "T"},
                          Case{u"5 NOT BETWEEN 1 AND 10", "F"},
                          Case{u"5 BETWEEN 10 AND 1", "F"},
                          Case{u"n BETWEEN 1 AND 10", "U"},
                          Case{u"5 BETWEEN n AND 10", "U"},
                          Case{u"5 NOT BETWEEN 1 AND n", "U"},
                          Case{u"'ab ' BETWEEN 'ab' AND 'ab'", "T"}})
        EXPECT_EQ(Truth(c.text), c.truth) << Narrow(c.text);
}

// IN and BETWEEN decide by the collation of the column as = does, so rewriting one into the other never
// changes a row's answer.
TEST_F(ConditionTest, InAndBetweenCompareUnderTheColumnsCollation) {
    // Column is handed the address of this descriptor, so it is declared in the test's own scope
    // and outlives the evaluations below.
    TkrLocaleDescriptor accents(nullptr);
    accents.SetLocale(1033);
    accents.SetIgnoreNonSpace(true);
    Column(u"s", krtWideString, Variant(u"r\u00e9sum\u00e9"), &accents);
    struct Case {
        std::u16string text;
        const char* truth;
    };
    // The >= and <= pair is what the simplifier makes of BETWEEN, hence it must agree with it.
    // 'resumes' differs by a letter and not just by accents, so it stays unequal.
    for (const Case& c : {Case{u"s = 'resume'", "T"}, Case{u"s IN ('x', 'resume')", "T"},
                          Case{u"s NOT IN ('resume')", "F"}, Case{u"s BETWEEN 'resume' AND 'resume'", "T"},
                          Case{u"s >= 'resume' AND s <= 'resume'", "T"}, Case{u"s IN ('resumes')", "F"}})
        EXPECT_EQ(Truth(c.text), c.truth) << Narrow(c.text);
}

// Bounds and items read from columns are read again for every row; literal ones once.
TEST_F(ConditionTest, ColumnBoundsAndItemsFollowTheRow) {
    Column(u"m", krtInt32, Variant(1));
    // Compiled once and evaluated four times; compiling again for each value of m would hide a
    // bound or item kept from an earlier row.
    Compiled& between = CompileCond(u"5 BETWEEN m AND 10 AND 5 IN (1, m)");
    // With m = 1 the BETWEEN holds, but 5 is not in (1, 1), so the conjunction is false.
    EXPECT_TRUE(Cond(between).AsBoolean(&Context) == tsbFalse);
    Columns[0].second.second = Variant(5);
    EXPECT_TRUE(Cond(between).AsBoolean(&Context) == tsbTrue);
    // Now 5 lies below the lower bound 6, so the BETWEEN is already false.
    Columns[0].second.second = Variant(6);
    EXPECT_TRUE(Cond(between).AsBoolean(&Context) == tsbFalse);
    // With m NULL both predicates are unknown: the lower bound is undecided, and 5 differs from 1
    // and cannot be compared with the NULL item.
    Columns[0].second.second = Variant::Null();
    EXPECT_TRUE(Cond(between).AsBoolean(&Context) == tsbUnknown);
}

// One compiled predicate over rows of changing values: literal bounds, patterns, starts and lengths are
// read once, and every row still gets its own answer (integers, other numbers, UTF-16 and 8-bit texts,
// NULL).
TEST_F(ConditionTest, OnePredicateOverChangingRows) {
    // The declaration order gives the indexes used by the column member of the cases: i is 0, d is
    // 1 and s is 2.
    Column(u"i", krtInt32, Variant());
    Column(u"d", krtDouble, Variant());
    Column(u"s", krtNullString, Variant());
    // The 8-bit value runs through the same predicates as the UTF-16 ones, so both text kinds meet
    // one compiled pattern.
    const Variant null = Variant::Null(), ansi = Variant::FromAnsiString("abd");
    struct Case {
        std::u16string text;
        size_t column;
        std::vector<std::pair<Variant, const char*>> rows;  // the column's value, the truth
    };
    // Row order matters: values change, turn NULL and come back, so that a pattern, escape or
    // start kept from an earlier row shows up as a wrong answer. In the ESCAPE case '!' makes the
    // % literal and 'a%b' matches; with '#' the '!' is an ordinary character that the text lacks.
    const Case cases[] = {
        {u"i BETWEEN 1 AND 3",
         0,
         {{Variant(1), "T"}, {Variant(3), "T"}, {Variant(0), "F"}, {Variant(4), "F"}, {null, "U"}}},
        {u"i NOT BETWEEN 1 AND 3", 0, {{Variant(2), "F"}, {Variant(5), "T"}, {null, "U"}}},
        {u"i BETWEEN 3 AND 1", 0, {{Variant(2), "F"}, {Variant(3), "F"}}},
        {u"i BETWEEN -2 AND 2.5", 0, {{Variant(2), "T"}, {Variant(3), "F"}, {Variant(-3), "F"}}},
        {u"d BETWEEN 1 AND 3", 1, {{Variant(2.5), "T"}, {Variant(3.5), "F"}, {Variant(0.5), "F"}}},
        {u"s LIKE 'ab%'", 2, {{Variant(u"abc"), "T"}, {ansi, "T"}, {Variant(u"xab"), "F"}, {null, "U"}}},
        {u"s NOT LIKE '%d'", 2, {{ansi, "F"}, {Variant(u"abc"), "T"}, {null, "U"}}},
        {u"'abc' LIKE s",
         2,
         {{Variant(u"a%"), "T"}, {Variant(u"b%"), "F"}, {null, "U"}, {Variant(u"%c"), "T"}}},
        {u"'a%b' LIKE 'a!%b' ESCAPE s",
         2,
         {{Variant(u"!"), "T"}, {Variant(u"#"), "F"}, {null, "U"}, {Variant(u"!"), "T"}}},
        {u"'abc' LIKE s || '%'",
         2,
         {{Variant(u"a"), "T"}, {Variant(u"a"), "T"}, {Variant(u"b"), "F"}, {Variant(u"ab"), "T"}}},
        {u"s SIMILAR TO 'b+d'", 2, {{ansi, "T"}, {Variant(u"abc"), "F"}, {null, "U"}}},
        {u"SUBSTRING(s FROM 2 FOR 2) = 'bd'",
         2,
         {{ansi, "T"}, {Variant(u"xbdx"), "T"}, {Variant(u"a"), "F"}, {null, "U"}}},
        {u"SUBSTRING('abcd' FROM i FOR 2) = 'bc'",
         0,
         {{Variant(2), "T"}, {Variant(1), "F"}, {null, "U"}, {Variant(2), "T"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Narrow(c.text));
        // Compilation stays outside the row loop so that whatever the predicate remembers between
        // evaluations is exercised.
        Compiled& compiled = CompileCond(c.text);
        for (const auto& [value, truth] : c.rows) {
            Columns[c.column].second.second = value;
            const TkrSqlTriStateBool answer = Cond(compiled).AsBoolean(&Context);
            EXPECT_EQ(answer == tsbTrue    ? "T"
                      : answer == tsbFalse ? "F"
                                           : "U",
                      std::string(truth))
                << (value.IsNull() ? "NULL" : Narrow(value.AsString()));
            // The same row is evaluated from newly compiled text. If just the check above fails,
            // the reused predicate carried something over; if both fail, the predicate's logic or
            // the table is at fault.
            EXPECT_EQ(Truth(c.text), std::string(truth)) << "a fresh evaluation";
        }
    }
}

TEST_F(ConditionTest, IsTestsAndTheStoredFastNullTest) {
    Column(u"b", krtBoolean, Variant::Null());
    Column(u"i", krtInt32, Variant(1));
    struct Case {
        std::u16string text;
        const char* truth;
    };
    // IS tests yield true or false even for NULL: b IS NOT TRUE is true here, whereas NOT b would
    // be unknown. The comparison i = 1 needs its parentheses because the builder reads one
    // predicate tail after a value.
    for (const Case& c :
         {Case{u"b IS NULL", "T"}, Case{u"b IS NOT NULL", "F"}, Case{u"b IS UNKNOWN", "T"},
          Case{u"b IS TRUE", "F"}, Case{u"b IS NOT TRUE", "T"}, Case{u"b IS NOT FALSE", "T"},
          Case{u"i IS NULL", "F"}, Case{u"(i = 1) IS TRUE", "T"}, Case{u"(i = 1) IS FALSE", "F"}})
        EXPECT_EQ(Truth(c.text), c.truth) << Narrow(c.text);
    // IS UNKNOWN demands a boolean operand, whereas IS NULL above accepts the integer column.
    EXPECT_EQ(Error([&] { Truth(u"i IS UNKNOWN"); }),
              u"Type mismatch. IS UNKNOWN may only be used in connection with Boolean expression");

    // The factor of a column's IS NULL switches to the fast test; it is stored as the IS node it is.
    Compiled& compiled = CompileCond(u"i IS NOT NULL");
    TkrSqlCondFactor& factor = *Cond(compiled).CondTerm(0)->CondFactor(0);
    // Called for its effect on the factor, which is why the result is dropped: the switch to the
    // fast test has to happen before FastNullTest is checked and before the condition is written.
    factor.HasStaticValue(&Context);
    auto& is = static_cast<TkrSqlCPIs&>(Predicate(compiled));
    EXPECT_TRUE(is.FastNullTest());
    EXPECT_TRUE(factor.AsBoolean(&Context) == tsbTrue);
    os::BytesStream stream;
    TkrSqlPSMWriter writer(stream);
    writer.WriteNode(Cond(compiled));
    const std::vector<uint8_t> bytes(stream.Bytes().begin(), stream.Bytes().end());
    const std::string name = "TkrSqlCPIs";
    // Node class names stand as plain characters in the stream, so finding this one shows which
    // class was stored.
    EXPECT_NE(std::search(bytes.begin(), bytes.end(), name.begin(), name.end()), bytes.end());
    os::BytesStream input(bytes);
    TkrSqlPSMReader reader(input);
    // The loaded condition is given the same owner as the original, the factor that holds it, and
    // is then evaluated with the same context.
    const auto loaded = reader.ReadNodeAs<TkrSqlCondExp>(compiled.Expr().SingleFactor());
    EXPECT_TRUE(loaded->Equals(Cond(compiled)));
    EXPECT_EQ(loaded->ToString(), Cond(compiled).ToString());
    EXPECT_TRUE(loaded->AsBoolean(&Context) == tsbTrue);
    // i is Columns[1], declared after b. Both the loaded copy and the original must see the new
    // value, so neither may have kept the earlier answer.
    Columns[1].second.second = Variant::Null();
    EXPECT_TRUE(loaded->AsBoolean(&Context) == tsbFalse);
    EXPECT_TRUE(factor.AsBoolean(&Context) == tsbFalse);
}

// A parenthesised condition is as deterministic as what it holds: literals are, a column supplied from
// outside is not, nor is a nested query.
TEST_F(ConditionTest, ConditionFactorIsDeterministicByItsContent) {
    Column(u"i", krtInt32, Variant(1));
    const struct {
        std::u16string_view Text;
        bool Deterministic;
    } cases[] = {
        {u"(1 < 2 AND 'a' = 'a')", true},
        {u"(i > 1)", false},
        {u"(1 = 1 OR CAST(i AS INTEGER) BETWEEN 0 AND 2)", false},
        {u"(1 = 1 AND EXISTS (SELECT * FROM t))", false},
    };
    // The content is judged as a whole: "1 = 1 OR ..." is true whatever i holds, yet the column in
    // its second half makes the factor non-deterministic. The texts bring their own parentheses
    // and therefore go to Compile directly.
    for (const auto& c : cases) {
        TkrSqlFac& factor = *Compile(c.Text).Expr().SingleFactor();
        EXPECT_EQ(factor.IsDeterministic(&Context, false), c.Deterministic) << Narrow(c.Text);
    }
}

TEST_F(ConditionTest, UniqueAndMatchStreamAsWritten) {
    // Writes one node with everything below it and hands the bytes over, so a test can alter them
    // before loading.
    const auto save = [](TkrSqlNode& aNode) {
        os::BytesStream stream;
        TkrSqlPSMWriter writer(stream);
        writer.WriteNode(aNode);
        return stream.TakeBytes();
    };
    // Reads the bytes back as a condition under aOwner. An exception from the reader passes
    // through, which the refusal check below uses.
    const auto load = [](const std::vector<uint8_t>& aBytes, TkrSqlNode* aOwner) {
        os::BytesStream input(aBytes);
        TkrSqlPSMReader reader(input);
        return reader.ReadNodeAs<TkrSqlCondExp>(aOwner);
    };
    // These vary what the two predicates store: a NOT held by the factor, a computed left value,
    // UNIQUE with an option, and a second factor behind the MATCH, which would be misread if the
    // MATCH consumed too many or too few bytes.
    for (const char16_t* text :
         {u"UNIQUE (SELECT a FROM t WHERE b > 1)", u"NOT UNIQUE (SELECT a, b FROM t)",
          u"a MATCH (SELECT a FROM t)", u"a + 1 MATCH UNIQUE PARTIAL (SELECT b FROM t)",
          u"a MATCH FULL (SELECT b FROM t) AND a > 2"}) {
        SCOPED_TRACE(Narrow(text));
        Compiled& compiled = CompileCond(text);
        const auto loaded = load(save(Cond(compiled)), compiled.Expr().SingleFactor());
        EXPECT_TRUE(loaded->Equals(Cond(compiled)));
        EXPECT_EQ(loaded->ToString(), Cond(compiled).ToString());
    }
    // The flags count in equality.
    EXPECT_FALSE(Cond(CompileCond(u"a MATCH UNIQUE (SELECT a FROM t)"))
                     .Equals(Cond(CompileCond(u"a MATCH (SELECT a FROM t)"))));
    // Two different options are compared, so equality has to look at the option's value and not
    // merely at whether one is set.
    EXPECT_FALSE(Cond(CompileCond(u"a MATCH FULL (SELECT a FROM t)"))
                     .Equals(Cond(CompileCond(u"a MATCH PARTIAL (SELECT a FROM t)"))));

    // A stored MATCH with an option out of range or without its operands is refused.
    Compiled& match = CompileCond(u"a MATCH (SELECT a FROM t)");
    // Saved from a valid condition, so the one byte changed below is all that is wrong with the
    // data.
    std::vector<uint8_t> bytes = save(Cond(match));
    const std::string name = "TkrSqlCPMatch";
    const auto at = std::search(bytes.begin(), bytes.end(), name.begin(), name.end());
    // Has to stop the test when the name is missing, because the next statement writes through the
    // iterator. The byte right behind the class name is the option, and 7 lies outside its range.
    ASSERT_NE(at, bytes.end());
    *(at + static_cast<std::ptrdiff_t>(name.size())) = 7;
    EXPECT_EQ(Error([&] { load(bytes, match.Expr().SingleFactor()); }),
              u"Invalid option in a stored MATCH predicate: 7");
    // Built by hand without SetOperands, a state BuildMatch does not leave behind. Writing it
    // works, and the reader is the one to refuse it.
    TkrSqlCPMatch empty(nullptr);
    os::BytesStream stream;
    TkrSqlPSMWriter writer(stream);
    writer.WriteNode(empty);
    os::BytesStream input(stream.Bytes());
    TkrSqlPSMReader reader(input);
    EXPECT_EQ(Error([&] { reader.ReadNode(nullptr); }), u"A stored MATCH predicate lacks its operands");
}

TEST_F(ConditionTest, LikePatterns) {
    Column(u"n", krtNullString, Variant::Null());
    struct Case {
        std::u16string text;
        const char* truth;
    };
    // Pieces between % signs must match one after another without sharing characters: 'aab' fails
    // '%ab%ab' because it has one "ab". An escape takes the next character literally, so '!!!%'
    // with ESCAPE '!' means the text "!%", and '!!x' fails it. With ESCAPE 'x' the pattern 'ax%'
    // means "a%". Doubled backslashes are C++ escapes; the SQL text has half as many.
    for (const Case& c : {Case{u"'abc' LIKE 'a%c'", "T"},
                          Case{u"'abc' LIKE '_b_'", "T"},
                          Case{u"'abc' LIKE '%'", "T"},
                          Case{u"'abc' LIKE 'ab'", "F"},
                          Case{u"'' LIKE '%'", "T"},
                          Case{u"'' LIKE ''", "T"},
                          Case{u"'x' LIKE ''", "F"},
                          Case{u"'' LIKE '%%'", "T"},
                          Case{u"'ab' LIKE '%b%b'", "F"},
                          Case{u"'abb' LIKE '%b%b'", "T"},
                          Case{u"'xabyab' LIKE '%ab%ab'", "T"},
                          Case{u"'aab' LIKE '%ab%ab'", "F"},
                          Case{u"'name14' LIKE '%me%4%'", "T"},
                          Case{u"'nam4me' LIKE '%me%4%'", "F"},
                          Case{u"'xaybz' LIKE '%a_b%'", "T"},
                          Case{u"'xAbY' LIKE '%aB%' IGNORE CASE", "T"},
                          Case{u"'abcbxd' LIKE 'a%b_d'", "T"},
                          Case{u"'abcabd' LIKE 'a%b_d'", "F"},
                          Case{u"'a%b' LIKE 'a\\%b' ESCAPE '\\'", "T"},
                          Case{u"'axb' LIKE 'a\\%b' ESCAPE '\\'", "F"},
                          Case{u"'a\\b' LIKE 'a\\\\b' ESCAPE '\\'", "T"},
                          Case{u"'a_' LIKE '%\\_' ESCAPE '\\'", "T"},
                          Case{u"'ab' LIKE '%\\_' ESCAPE '\\'", "F"},
                          Case{u"'!%' LIKE '!!!%' ESCAPE '!'", "T"},
                          Case{u"'!!x' LIKE '!!!%' ESCAPE '!'", "F"},
                          Case{u"'A%' LIKE 'ax%' ESCAPE 'x' IGNORE CASE", "T"},
                          Case{u"'AB' LIKE 'ax%' ESCAPE 'x' IGNORE CASE", "F"},
                          Case{u"'ABC' LIKE 'a%' IGNORE CASE", "T"},
                          Case{u"'ABC' LIKE 'a%'", "F"},
                          Case{u"'abc' NOT LIKE 'x%'", "T"},
                          Case{u"'ab   ' LIKE 'ab'", "T"},
                          Case{u"n LIKE '%'", "U"},
                          Case{u"'a' LIKE n", "U"}})
        EXPECT_EQ(Truth(c.text), c.truth) << Narrow(c.text);
    Column(u"k", krtInt32, Variant(1));
    EXPECT_EQ(Error([&] { Truth(u"k LIKE '1'"); }),
              u"Error in statement: The LIKE operator cannot be applied to columns of type Int32");

    // UPPER(x) LIKE p and UPPER(x) SIMILAR TO p become x ... IGNORE CASE; the answers stay.
    krInstallSqlFunctionHub();
    Column(u"s", krtNullString, Variant(u"abc"));
    // Case is reused with a different meaning: its second member now holds the expected final
    // form, not a truth value.
    for (const Case& c : {Case{u"UPPER(s) LIKE 'AB%'", "( s LIKE 'AB%' IGNORE CASE);"},
                          Case{u"UPPER(s) NOT LIKE 'AB%'", "( s NOT LIKE 'AB%' IGNORE CASE);"},
                          Case{u"UPPER(s) SIMILAR TO '^AB'", "( s SIMILAR TO '^AB' IGNORE CASE);"}}) {
        SCOPED_TRACE(Narrow(c.text));
        // Taken from the unsimplified text, before the second compilation is rewritten by
        // NewForms.
        const std::string before = Truth(c.text);
        Compiled& simplified = CompileCond(c.text);
        const std::vector<std::u16string> forms = NewForms(simplified);
        ASSERT_FALSE(forms.empty());
        EXPECT_EQ(Narrow(forms.back()), c.truth);
        const Variant after = simplified.Expr().GetValue(&Context);
        // Two outcomes suffice, as s holds 'abc' and none of the three conditions can be unknown.
        EXPECT_EQ(after.AsBoolean() ? "T" : "F", before);
    }
    // A column that happens to be named UPPER is left alone.
    Column(u"upper", krtNullString, Variant(u"ab"));
    // No parentheses follow the name, so it is a column reference and there is no call to rewrite;
    // the absence of any logged form shows that nothing changed.
    EXPECT_TRUE(NewForms(CompileCond(u"upper LIKE 'a%'")).empty());
}

TEST_F(ConditionTest, SimilarUnderPcreLimits) {
    Column(u"n", krtNullString, Variant::Null());
    struct Case {
        std::u16string text;
        const char* truth;
    };
    // Unlike LIKE, SIMILAR TO searches within the text: 'b' is found in 'abc', and ^ or $ is
    // needed to tie the pattern to an end. The word TO may be left out.
    for (const Case& c : {Case{u"'abc' SIMILAR TO 'b'", "T"}, Case{u"'abc' SIMILAR TO '^b'", "F"},
                          Case{u"'abc' SIMILAR 'a.c$'", "T"}, Case{u"'ABC' SIMILAR TO 'b' IGNORE CASE", "T"},
                          Case{u"'abc' NOT SIMILAR TO 'b'", "F"}, Case{u"n SIMILAR TO 'b'", "U"}})
        EXPECT_EQ(Truth(c.text), c.truth) << Narrow(c.text);
    // Offset 3 is the end of the three-character pattern, where the closing parenthesis was still
    // expected.
    EXPECT_EQ(Error([&] { Truth(u"'abc' SIMILAR TO 'a(b'"); }),
              u"Error in regular expression at offset 3: missing closing parenthesis");
    const auto start = std::chrono::steady_clock::now();
    // The nested repetition can split the run of a's in a number of ways that doubles with each
    // further a, and the final '!' makes every split fail at $. The match limit has to end this
    // with an error instead of an answer.
    EXPECT_EQ(Error([&] { Truth(u"'aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa!' SIMILAR TO '(a+)+$'"); }),
              u"Regular expression exceeded its match limit");
    // A generous bound: it separates a search stopped by the limit from one that runs on, without
    // depending on the machine's speed.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(ConditionTest, SimplifierRewritesKeepResults) {
    struct Case {
        std::u16string text;
        std::u16string lastForm;
    };
    Column(u"a", krtInt32, Variant());
    Column(u"b", krtInt32, Variant());
    Column(u"c", krtInt32, Variant());
    // Expected last forms. Distribution copies the joined factors into each OR term, so (a = 1 OR
    // b = 2) AND c = 3 gets c = 3 twice. A term implied by a shorter one is absorbed: a = 1 OR (a
    // = 1 AND b = 2) leaves a = 1. In NOT a NOT BETWEEN 1 AND 5 the two negations cancel before
    // the range is split into comparisons.
    for (const Case& c :
         {Case{u"NOT a = 1", u"( a <> 1);"}, Case{u"a BETWEEN 1 AND 5", u"( a >= 1 AND  a <= 5);"},
          Case{u"NOT a NOT BETWEEN 1 AND 5", u"( a >= 1 AND  a <= 5);"},
          Case{u"(a = 1 OR b = 2) AND c = 3", u"( a = 1 AND  c = 3 OR  b = 2 AND  c = 3);"},
          Case{u"a = 1 OR (a = 1 AND b = 2)", u"( a = 1);"}, Case{u"a = 1 OR a = 1", u"( a = 1);"},
          Case{u"(NOT a = 1)", u"( a <> 1);"},
          // Parts of the tree move up in place of copies: a wrapped term, wrapped factors, and the
          // factors that join every term of a distributed OR.
          Case{u"(a = 1 AND b = 2) OR c = 3", u"( a = 1 AND  b = 2 OR  c = 3);"},
          Case{u"c = 3 AND (NOT a = 1 AND b = 2)", u"( a <> 1 AND  b = 2 AND  c = 3);"},
          Case{u"(a = 1 OR b = 2 OR c = 3) AND a = 5 AND b <> 1",
               u"( a = 1 AND  a = 5 AND  b <> 1 OR  b = 2 AND  a = 5 AND  b <> 1 OR  c = 3 AND  a = 5 AND  b "
               u"<> 1);"}}) {
        SCOPED_TRACE(Narrow(c.text));
        // Compiled twice because simplifying rewrites the tree; this one stays untouched as the
        // reference for the row comparison.
        Compiled& original = CompileCond(c.text);
        Compiled& simplified = CompileCond(c.text);
        const std::vector<std::u16string> forms = NewForms(simplified);
        ASSERT_FALSE(forms.empty());
        EXPECT_EQ(forms.back(), c.lastForm);
        // Every node of the new form has a parent that is in it too, up to the text.
        std::set<const TkrSqlNode*> nodes;
        // Gathers the nodes reachable from the block, so that a parent pointer left on a discarded
        // node is noticed as one outside this set.
        simplified.Block->Traverse([&](TkrSqlNode& aNode, void*) { nodes.insert(&aNode); }, nullptr, true);
        for (const TkrSqlNode* node : nodes)
            if (node != simplified.Block.get()) {
                ASSERT_NE(node->Parent(), nullptr);
                EXPECT_EQ(nodes.count(node->Parent()), 1u) << Narrow(node->ClassName());
            }
        // Every row gives the same answer before and after.
        const Variant values[] = {Variant(1), Variant(2), Variant(3), Variant(5), Variant::Null()};
        // The values hit and miss the literals of the cases and include both ends of BETWEEN 1 AND
        // 5. With 5 values for a, 5 for b and 2 for c, 50 rows are compared per case.
        for (const Variant& x : values)
            for (const Variant& y : values)
                for (const Variant& z : {Variant(3), Variant::Null()}) {
                    Columns[0].second.second = x;
                    Columns[1].second.second = y;
                    Columns[2].second.second = z;
                    const Variant before = original.Expr().GetValue(&Context);
                    const Variant after = simplified.Expr().GetValue(&Context);
                    // NULL is compared first, so an UNKNOWN turned into FALSE counts as a
                    // difference although a WHERE would reject both rows.
                    ASSERT_EQ(before.IsNull(), after.IsNull());
                    if (!before.IsNull()) {
                        ASSERT_EQ(before.AsBoolean(), after.AsBoolean());
                    }
                }
    }
    // A condition taken as a value gets no implied comparisons: with t2.b NULL and t1.a = 3 the
    // conjunction is unknown, and an added t1.a = 5 would make it false (a WHERE gets them; the query
    // tests show it).
    EXPECT_TRUE(NewForms(CompileCond(u"t1.a = t2.b AND t2.b = 5")).empty());
    // Distribution never leaves more terms than its bound, and a long OR-list is left as it is.
    std::u16string wide = u"(a = 0";
    // Together with a = 0 this makes 20 terms, the digits repeating after ten. Distributing them
    // over the two b terms in full would give 20 * 2 = 40.
    for (int i = 1; i < 20; ++i) wide += u" OR a = " + std::u16string(1, char16_t(u'0' + i % 10)) + u"";
    Compiled& bounded = CompileCond(wide + u") AND (b = 1 OR b = 2)");
    EXPECT_FALSE(NewForms(bounded).empty());
    // Read after NewForms, which did the simplifying; before it the condition is still one term of
    // two factors.
    EXPECT_LE(Cond(bounded).CondTermCount(), krMaxDistributedTerms);
    std::u16string longOr = u"a = 1 OR a = 1";
    // Gives 2 + 30 = 32 terms. The leading duplicate would be removed in a short list, as "a = 1
    // OR a = 1" above shows, so the absence of new forms proves that the length stopped the
    // search.
    for (int i = 0; i < 30; ++i) longOr += u" OR b = " + std::u16string(1, char16_t(u'0' + i % 10));
    EXPECT_TRUE(NewForms(CompileCond(longOr)).empty());
}

TEST_F(ConditionTest, LaterCopiesOfAFactorGoInShortAndLongConjunctions) {
    Column(u"a", krtInt32, Variant());
    Column(u"b", krtInt32, Variant());
    struct Case {
        std::u16string text;
        int32_t factors;          // of the single term once nothing changes
        std::u16string lastForm;  // empty: not compared
    };
    // A conjunction longer than a short list: 20 comparisons with ten distinct texts, then copies.
    std::u16string longAnd;
    // Even i gives "a <> digit" and odd i "b <> digit", so the first ten texts are distinct and
    // the second ten repeat them.
    for (int i = 0; i < 20; ++i)
        longAnd += (i == 0 ? u"" : u" AND ") + std::u16string(i % 2 == 0 ? u"a <> " : u"b <> ") +
                   std::u16string(1, char16_t(u'0' + i % 10));
    // Adds two new texts and a copy of both: 10 + 2 = 12 factors are expected to remain out of 24.
    longAnd += u" AND b = 2 AND a = 1 AND b = 2 AND a = 1";
    // The first occurrence stays and later copies go, so the order follows first appearance: b = 2
    // comes before a = 1 in the second case. NOT a = 1 first becomes a <> 1 and is then matched by
    // text; the contradiction with a = 1 is not folded into FALSE.
    const Case cases[] = {
        {u"a = 1 AND b = 2 AND a = 1", 2, u"( a = 1 AND  b = 2);"},
        {u"b = 2 AND a = 1 AND b = 2 AND a = 1 AND b = 2", 2, u"( b = 2 AND  a = 1);"},
        // Equal as columns but written differently: both stay, as their texts differ.
        {u"a = 1 AND A = 1", 2, u""},
        {u"a = 1 AND a = 2", 2, u""},
        {u"NOT a = 1 AND a = 1 AND NOT a = 1", 2, u"( a <> 1 AND  a = 1);"},
        {longAnd, 12, u""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Narrow(c.text));
        Compiled& simplified = CompileCond(c.text);
        const std::vector<std::u16string> forms = NewForms(simplified);
        // Forms are required just where a text is expected, since a case such as a = 1 AND a = 2
        // has nothing to rewrite and may log none.
        if (!c.lastForm.empty()) {
            ASSERT_FALSE(forms.empty());
            EXPECT_EQ(Narrow(forms.back()), Narrow(c.lastForm));
        }
        // Guards the access to term 0 below and makes sure that the factor count covers the whole
        // condition.
        ASSERT_EQ(Cond(simplified).CondTermCount(), 1);
        EXPECT_EQ(Cond(simplified).CondTerm(0)->CondFactorCount(), c.factors);
    }
}

}  // namespace
}  // namespace kr
