// What conditions and predicates tell the optimizer about the tables they read: constant and non-null
// filters, one-sided factors, equalities between two tables, correlations, dependencies and static
// levels. The conditions are compiled from SQL text with their columns bound to real tables.
#include <gtest/gtest.h>

#include <tuple>

#include "engine/sql/query/query_test_support.h"

namespace kr {
namespace {

using namespace kr::test_query;

// Adds a second table u to the base fixture, so that a condition can name columns of t and of u.
// Both tables have a column a, which lets the cases show to which table an unqualified name
// belongs.
class ConditionHooksTest : public RowRangeTest {
  protected:
    ConditionHooksTest() {
        FillT();
        Create(u"u", {{u"a", krtInt32}, {u"c", krtInt32}});
        U = Open(u"u");
        // Tables gets only the bare pointer. U keeps ownership and has to stay set for as long as
        // conditions are bound through Tables.
        Tables.push_back(U.get());
    }
    // Returns one AND operand of the condition's term, counted from 0. The reference points into
    // the compiled condition, which this method does not own.
    TkrSqlCondFactor& Factor(std::u16string_view aText, int32_t aIndex = 0) {
        return *Compile(aText).Term().CondFactor(aIndex);
    }
    static std::string Narrow(std::u16string_view aText) { return os::Utf16ToUtf8(aText); }
    // Strips blanks at the front only; blanks inside or at the end stay. The parameter is taken by
    // value, so the caller's string is not changed.
    static std::u16string TrimSpaces(std::u16string aText) {
        while (!aText.empty() && aText.front() == u' ') aText.erase(0, 1);
        return aText;
    }

    std::unique_ptr<TkrSqlTableProxy> U;
};

// Puts the same five questions to one factor per case, because the answers differ: `t.a = t.b`
// excludes nulls but is no constant filter, while `t.a IS NULL` is a filter on the table but names
// no column.
TEST_F(ConditionHooksTest, FiltersOnOneTable) {
    struct Case {
        std::u16string text;
        bool byName;            // IsConstantFilterOn("t")
        bool byTable;           // IsConstantFilterOn(context, t)
        // An empty text means that the call must return false; the column it leaves behind is then
        // not looked at.
        std::u16string column;  // IsConstantFilterOn(context, t, column); empty: false
        bool nonNull;           // IsNonNullFilterOn("t")
        bool onlyTo;            // IsRelationOnlyTo("t")
    };
    // The name-only question takes a literal or a parameter but refuses `1 + 2`, and it needs the
    // qualifier: `a = 5` passes only when the table itself is given. NOT keeps `t.a = 5` a filter,
    // whereas NOT IN loses the non-null answer that IN gives. A LIKE pattern has to start with
    // fixed text, so 'ab%' counts and '%b' does not.
    const Case cases[] = {
        {u"t.a = 5", true, true, u"a", true, true},
        {u"5 > t.a", true, true, u"a", true, true},
        {u"t.a = ?", true, true, u"a", true, true},
        {u"t.a = 1 + 2", false, true, u"a", true, true},
        {u"t.a = t.b", false, false, u"", true, false},
        {u"t.a = u.a", false, false, u"", true, false},
        {u"u.a = 5", false, false, u"", false, false},
        {u"a = 5", false, true, u"a", false, false},
        {u"NOT t.a = 5", true, true, u"a", true, true},
        {u"-t.a = 5", false, false, u"", false, false},
        {u"t.a IN (1, 2)", false, true, u"a", false, true},
        {u"t.a IN (1, t.b)", false, false, u"", false, true},
        {u"t.a NOT IN (1, 2)", false, true, u"a", false, false},
        {u"t.a IS NULL", false, true, u"", false, false},
        {u"t.s LIKE 'ab%'", false, true, u"s", false, true},
        {u"t.s LIKE '%b'", false, false, u"", false, true},
        {u"t.s LIKE t.s", false, false, u"", false, false},
        {u"t.s SIMILAR TO 'a'", false, false, u"", false, true},
        {u"t.a BETWEEN 1 AND 2", false, false, u"", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Narrow(c.text));
        TkrSqlCondFactor& factor = Factor(c.text);
        // The name is given in upper case here and in lower case further down, so both spellings
        // have to find the table.
        EXPECT_EQ(factor.IsConstantFilterOn(u"T"), c.byName);
        EXPECT_EQ(factor.IsConstantFilterOn(&Context, *T), c.byTable);
        // Declared inside the loop, so that a name written for an earlier case cannot satisfy this
        // one.
        std::u16string column;
        EXPECT_EQ(factor.IsConstantFilterOn(&Context, *T, column), !c.column.empty());
        if (!c.column.empty()) {
            EXPECT_EQ(column, c.column);
        }
        EXPECT_EQ(factor.IsNonNullFilterOn(u"t"), c.nonNull);
        EXPECT_EQ(factor.IsRelationOnlyTo(u"t"), c.onlyTo);
    }
    // Named after an aliased table only by its alias.
    T->SetAlias(u"x");
    // Runs after the loop because the alias stays on T: from here on `t.a` no longer names the
    // table, and `X.a` matches the alias x in spite of its case.
    std::u16string column;
    EXPECT_FALSE(Factor(u"t.a = 5").IsConstantFilterOn(&Context, *T, column));
    EXPECT_TRUE(Factor(u"X.a = 5").IsConstantFilterOn(&Context, *T, column));
}

TEST_F(ConditionHooksTest, RelationsBetweenTwoTables) {
    struct Case {
        std::u16string text;
        bool related;
        std::u16string tColumn, uColumn;
    };
    // The two names come back in the order of the table arguments, not of the sides of the equals
    // sign: `u.c = t.b` gives b for T and c for U. Another operator, a NOT, two columns of one
    // table or even `+ 0` on one side ends the simple relation.
    for (const Case& c : {Case{u"t.a = u.a", true, u"a", u"a"}, Case{u"u.c = t.b", true, u"b", u"c"},
                          Case{u"t.a < u.a", false, u"", u""}, Case{u"NOT t.a = u.a", false, u"", u""},
                          Case{u"t.a = t.b", false, u"", u""}, Case{u"t.a = u.a + 0", false, u"", u""}}) {
        SCOPED_TRACE(Narrow(c.text));
        std::u16string tColumn, uColumn;
        EXPECT_EQ(Factor(c.text).IsSimpleRelationBetween(&Context, *T, *U, tColumn, uColumn), c.related);
        if (c.related) {
            EXPECT_EQ(tColumn, c.tColumn);
            EXPECT_EQ(uColumn, c.uColumn);
        }
    }

    struct Correlation {
        std::u16string text;
        // Asking for b on `t.a = u.c` fails, since the column of t in that equality is a; asking
        // for a on `u.c = t.a` succeeds and gives the same answer as asking for any.
        std::u16string asked;  // the master column asked for, empty: any
        bool correlated;
        std::u16string master, detail;
    };
    for (const Correlation& c :
         {Correlation{u"t.a = u.c", u"", true, u"a", u"c"}, Correlation{u"u.c = t.a", u"", true, u"a", u"c"},
          Correlation{u"u.c = t.a", u"a", true, u"a", u"c"}, Correlation{u"t.a = u.c", u"b", false, u"", u""},
          Correlation{u"t.a = t.b", u"", false, u"", u""}, Correlation{u"t.a = 5", u"", false, u"", u""},
          Correlation{u"t.a > u.c", u"", false, u"", u""},
          Correlation{u"NOT t.a = u.c", u"", false, u"", u""}}) {
        SCOPED_TRACE(Narrow(c.text));
        CompiledCondition& compiled = Compile(c.text);
        // This string works in both directions: it goes in with the column asked for and comes
        // back with the one found, so it is set anew from the case each time.
        std::u16string master = c.asked, detail;
        EXPECT_EQ(compiled.Cond().IsCorrelationTo(u"T", master, detail), c.correlated);
        if (c.correlated) {
            EXPECT_EQ(master, c.master);
            EXPECT_EQ(detail, c.detail);
        }
    }
    // The short form takes just the table name. One side has to belong to that table and the other
    // must not: `u.a = u.c` has u on both sides and fails.
    EXPECT_TRUE(Compile(u"t.a = u.c").Cond().IsCorrelationTo(u"u"));
    EXPECT_FALSE(Compile(u"u.a = u.c").Cond().IsCorrelationTo(u"u"));
    // A condition of two factors or two terms is no correlation.
    std::u16string master, detail;
    // `t.a = u.c` alone is accepted above, so it is the added factor or term that turns the answer
    // to false.
    EXPECT_FALSE(Compile(u"t.a = u.c AND t.b = 1").Cond().IsCorrelationTo(u"t", master, detail));
    EXPECT_FALSE(Compile(u"t.a = u.c OR t.b = 1").Cond().IsCorrelationTo(u"t", master, detail));
}

// The optimizer keeps the argument of a key relation while it asks the factor about other tables: the
// argument must stay the same node, alive and with its value.
TEST_F(ConditionHooksTest, AnIsTestKeepsItsKeyArgumentWhenAskedAgain) {
    // A negation ends up in the operator and not in the argument: `NOT b IS TRUE` gives roNE with
    // TRUE, just as `b IS NOT NULL` gives roNE with NULL.
    for (const auto& [text, op, argument] :
         {std::tuple{u"b IS TRUE", roEQ, u"TRUE"}, std::tuple{u"NOT b IS TRUE", roNE, u"TRUE"},
          std::tuple{u"b IS FALSE", roEQ, u"FALSE"}, std::tuple{u"b IS NULL", roEQ, u"NULL"},
          std::tuple{u"b IS NOT NULL", roNE, u"NULL"}}) {
        SCOPED_TRACE(Narrow(text));
        // Compiled once per case, outside the inner loop, because a new compilation would build
        // new nodes and the pointers could not be compared.
        TkrSqlCondFactor& factor = Factor(text);
        TkrSqlNode* first = nullptr;
        // Asks for t, then for u, then for t again, so the argument from the first answer has to
        // outlast a question about another table.
        for (std::u16string_view table : {u"t", u"u", u"t"}) {
            std::u16string field;
            TkrSqlRelOp relOp = roNone;
            TkrSqlNode* arg = nullptr;
            bool sameCase = false, nullTest = false;
            // An unqualified column answers for every table name.
            ASSERT_TRUE(factor.IsRelationTo(&Context, table, field, relOp, arg, sameCase, nullTest));
            EXPECT_EQ(field, u"b");
            EXPECT_EQ(relOp, op);
            ASSERT_NE(arg, nullptr);
            if (first == nullptr) first = arg;
            EXPECT_EQ(arg, first);
            // Reads the text through the first pointer, not the latest one, so the node kept from
            // the first question is the one that must still hold its value.
            EXPECT_EQ(TrimSpaces(first->ToString()), argument);
        }
    }
}

TEST_F(ConditionHooksTest, DependsOnTheTablesOfTheBoundColumns) {
    struct Case {
        std::u16string text;
        bool onT, onU;
    };
    // The answer follows the bound column, not the written qualifier: a bare `a` depends on t
    // alone although u has an a too. Operands in any position count, such as the pattern in `'a'
    // LIKE t.s` or a list member in `u.c IN (t.a, 2)`. A constant OR branch does not remove the
    // dependence on t.
    for (const Case& c : {Case{u"u.a = 5", false, true}, Case{u"t.a + 1 = 5", true, false},
                          Case{u"a = 5", true, false}, Case{u"5 BETWEEN u.a AND t.b", true, true},
                          Case{u"t.s LIKE 'a%'", true, false}, Case{u"'a' LIKE t.s", true, false},
                          Case{u"u.c IN (t.a, 2)", true, true}, Case{u"u.c IS NULL", false, true},
                          Case{u"'x' SIMILAR TO t.s", true, false}, Case{u"1 = 1", false, false},
                          Case{u"t.a = 1 AND u.c = 2", true, true}, Case{u"t.a = 1 OR 2 = 2", true, false}}) {
        SCOPED_TRACE(Narrow(c.text));
        CompiledCondition& compiled = Compile(c.text);
        EXPECT_EQ(compiled.Cond().DependsOn(&Context, *T), c.onT);
        EXPECT_EQ(compiled.Cond().DependsOn(&Context, *U), c.onU);
    }
}

TEST_F(ConditionHooksTest, OneSidedFactorsAndFiltersOfATerm) {
    // The factors are numbered 0 to 4 in the order of the text. For t the one-sided ones are 0, 2
    // and 3: factor 1 reads both tables and factor 4 reads only u. The column may stand on the
    // right, as in `3 < t.c`.
    CompiledCondition& compiled = Compile(u"t.a = 5 AND u.a = t.b AND t.s LIKE 'a%' AND 3 < t.c AND u.c = 1");
    std::vector<TkrSqlCondFactor*> factors;
    ASSERT_TRUE(compiled.Cond().GetOneSidedFactors(u"t", factors));
    TkrSqlCondTerm& term = compiled.Term();
    EXPECT_EQ(factors,
              (std::vector<TkrSqlCondFactor*>{term.CondFactor(0), term.CondFactor(2), term.CondFactor(3)}));
    std::vector<TkrSqlCondFactor*> filters;
    ASSERT_TRUE(compiled.Cond().HasFiltersOn(u"t", filters));
    // The LIKE factor 2 is one-sided but drops out here, in line with the name-only constant
    // filter question, which also refuses LIKE.
    EXPECT_EQ(filters, (std::vector<TkrSqlCondFactor*>{term.CondFactor(0), term.CondFactor(3)}));
    filters.clear();
    EXPECT_TRUE(term.HasFiltersOn(u"U", filters));
    EXPECT_EQ(filters, (std::vector<TkrSqlCondFactor*>{term.CondFactor(4)}));
    // A factor of one OR branch restricts nothing of the whole condition.
    CompiledCondition& either = Compile(u"t.a = 5 OR t.b = 6");
    // The vector still holds three factors of the first condition. Once it is emptied, the last
    // check shows that neither refused call added anything.
    factors.clear();
    EXPECT_FALSE(either.Cond().GetOneSidedFactors(u"t", factors));
    EXPECT_FALSE(either.Cond().HasFiltersOn(u"t", factors));
    EXPECT_TRUE(factors.empty());
}

// A function over one text argument that a key on its argument's column can serve, as UPPER can.
class TkrCaseFunction : public TkrSqlAbstractFunc {
    KR_SQL_NODE_CLASS(TkrCaseFunction, TkrSqlAbstractFunc)
    explicit TkrCaseFunction(TkrSqlNode* aParent) : TkrSqlAbstractFunc(aParent) {
        FReturnTypeType = rttAsArg1x;
    }
    int32_t ArgumentCount() const override { return 1; }
    TkrFieldType GetReturnType() const override { return krtNullString; }
    bool CanOptimizeOn() const override { return true; }
    // The result is a fixed text whatever the argument holds, so no test may draw conclusions
    // about values from this function.
    os::Variant Call(TkrSqlFieldRef&, TkrSqlContext*) override { return os::Variant(u"A"); }
    void Assign(const TkrSqlNode& aSource) override { CheckAssignable(aSource); }
    // The class adds no state of its own, so being of the same class is enough to be equal; the
    // argument is not compared here.
    bool Equals(const TkrSqlNode& aNode) const override { return aNode.Is<TkrCaseFunction>(); }
    void LoadFromStream(TkrSqlPSMReader&) override {}
    void SaveToStream(TkrSqlPSMWriter&) const override {}
    std::u16string ToString() const override { return u"CASED"; }
    void Traverse(const TkrSqlCallback&, void*, bool) override {}
};

// Knows the single name CASED, matched exactly and with its case, and hands the new function to
// the caller. Every other name gets a null pointer.
class TkrCaseHub : public IkrSqlFunctionHub {
  public:
    std::unique_ptr<TkrSqlAbstractFunc> LookupFunction(std::u16string_view aName, TkrSqlNode* aOwner,
                                                       TkrSqlFunctionType& aKind) override {
        // Set before the name is compared, so the kind is written even when the lookup finds
        // nothing.
        aKind = krsft_Internal;
        return aName == u"CASED" ? std::make_unique<TkrCaseFunction>(aOwner) : nullptr;
    }
};

TEST_F(ConditionHooksTest, ACaseFunctionOverAColumnIsAFieldOfItsTable) {
    TkrCaseHub hub;
    // The installed pointer refers to a local object, so the previous hub has to be put back
    // before this test returns. The checks in between are EXPECT_ ones, which let the body run on
    // to that line; a failing ASSERT_ would leave early.
    IkrSqlFunctionHub* previous = krSetSqlFunctionHub(&hub);
    // Walks from the factor to its predicate, to the left operand and to the single column or call
    // in it. The casts are unchecked, so the text must be a comparison whose left side is one
    // column or one call.
    const auto reference = [&](std::u16string_view aText) -> TkrSqlFieldRef& {
        auto& simple = static_cast<TkrSqlCPSimple&>(*Factor(aText).CondPrimary());
        return *static_cast<TkrSqlFacColumn&>(*simple.SimpleExp1()->SingleFactor()).FieldRef();
    };
    TkrSqlFieldProxy* field = nullptr;
    // Starts as true, so the false expected below can only come from the call.
    bool sameCase = true;
    EXPECT_TRUE(reference(u"CASED(t.s) = 'A'").IsFieldFrom(&Context, *T, field, sameCase, true, true));
    EXPECT_EQ(field, T->FieldByName(u"s"));
    EXPECT_FALSE(sameCase);
    // Differs from the first question only in the fourth argument: with false, a column inside the
    // call no longer counts as a field of the table.
    EXPECT_FALSE(reference(u"CASED(t.s) = 'A'").IsFieldFrom(&Context, *T, field, sameCase, false, true));
    EXPECT_FALSE(reference(u"CASED(t.s) = 'A'").IsFieldFrom(&Context, *U, field, sameCase, true, true));
    // The argument is a concatenation and not a bare column, so no single field can stand for the
    // call.
    EXPECT_FALSE(
        reference(u"CASED(t.s || 'x') = 'A'").IsFieldFrom(&Context, *T, field, sameCase, true, true));
    // A plain column answers with its own field, in its case.
    EXPECT_TRUE(reference(u"t.s = 'A'").IsFieldFrom(&Context, *T, field, sameCase, false, true));
    EXPECT_TRUE(sameCase);
    EXPECT_TRUE(Compile(u"CASED(t.s) = 'A'").Cond().DependsOn(&Context, *T));
    EXPECT_FALSE(Compile(u"CASED(t.s) = 'A'").Cond().DependsOn(&Context, *U));
    krSetSqlFunctionHub(previous);
}

TEST_F(ConditionHooksTest, StaticLevelsOfPredicates) {
    struct Case {
        std::u16string text;
        TkrSqlHasStaticValue level;
    };
    // One column in any operand is enough for hsvNo, even in the ESCAPE part of a LIKE. A
    // comparison gives hsvNo although both sides of `1 = 1` are literals, so constant operands
    // alone do not decide the level.
    for (const Case& c :
         {Case{u"5 BETWEEN 1 AND 9", hsvYes}, Case{u"t.a BETWEEN 1 AND 9", hsvNo},
          Case{u"5 BETWEEN t.a AND 9", hsvNo}, Case{u"3 IN (1, 2)", hsvYes}, Case{u"t.a IN (1, 2)", hsvNo},
          Case{u"3 IN (1, t.a)", hsvNo}, Case{u"'x' IS NULL", hsvYes}, Case{u"t.a IS NULL", hsvNo},
          Case{u"'ab' LIKE 'a%'", hsvYes}, Case{u"t.s LIKE 'a%'", hsvNo},
          Case{u"'ab' LIKE 'a%' ESCAPE t.s", hsvNo}, Case{u"'ab' SIMILAR TO 'a'", hsvYes},
          Case{u"'ab' SIMILAR TO t.s", hsvNo}, Case{u"1 = 1", hsvNo}}) {
        SCOPED_TRACE(Narrow(c.text));
        CompiledCondition& compiled = Compile(c.text);
        EXPECT_EQ(compiled.Term().CondFactor(0)->CondPrimary()->HasStaticValue(&Context), c.level);
        // With a single factor the whole condition has to give the same level as its predicate.
        EXPECT_EQ(compiled.Cond().HasStaticValue(&Context), c.level);
    }
}

// What a column reference answers of itself: a call by its arguments, a name once it is resolved.
TEST_F(ConditionHooksTest, AReferenceAnswersForItselfAndItsArguments) {
    TkrCaseHub hub;
    IkrSqlFunctionHub* previous = krSetSqlFunctionHub(&hub);
    // Answers for the exact name EXT only: 0 with type and size filled in, -1 for anything else.
    // The lambda captures nothing, so Context may keep it after this test body ends.
    Context.SetExternalColumnResolver([](std::u16string_view aName, TkrFieldType& aType, int32_t& aSize,
                                         int32_t&, const TkrLocaleDescriptor*&) {
        if (aName != u"EXT") return -1;
        aType = krtInt32;
        aSize = 4;
        return 0;
    });
    // Stops one step before the field reference, because the cases question both the factor and
    // the reference inside it.
    const auto factor = [&](std::u16string_view aText) -> TkrSqlFacColumn& {
        auto& simple = static_cast<TkrSqlCPSimple&>(*Factor(aText).CondPrimary());
        return static_cast<TkrSqlFacColumn&>(*simple.SimpleExp1()->SingleFactor());
    };
    struct Case {
        std::u16string text;
        bool columnRef;   // IsColumnRef, passed on as the factor's IsColumnRefExpr
        bool aggregate;   // IsAggregate(false)
        bool strict;      // IsAggregate(true)
        bool contextVar;  // RefersToContextVar
        bool refersToTS;  // RefersTo2("t", "s")
    };
    // A call answers through its arguments: `CASED(EXT)` is a context variable because EXT is one.
    // `CASED('x')` reads no column, so it passes as an aggregate in the loose form but not in the
    // strict one; only the call around MAX passes in both.
    const Case cases[] = {
        {u"t.s = 'A'", true, false, false, false, true},
        {u"s = 'A'", true, false, false, false, false},  // unqualified, and no SELECT reads t
        {u"CASED(t.s) = 'A'", true, false, false, false, true},
        {u"CASED('x') = 'A'", false, true, false, false, false},
        {u"CASED(t.s || 'x') = 'A'", true, false, false, false, true},
        {u"EXT = 1", false, false, false, true, false},
        {u"CASED(EXT) = 'A'", false, false, false, true, false},
        {u"u.a = 1", true, false, false, false, false},
        {u"CASED(MAX(t.s)) = 'A'", false, true, true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Narrow(c.text));
        TkrSqlFacColumn& column = factor(c.text);
        TkrSqlFieldRef& reference = *column.FieldRef();
        // The order of these checks matters: before resolution even `t.s` is no column reference,
        // and the next call is the one that resolves the name. The factor's answers below rely on
        // that having happened.
        EXPECT_FALSE(reference.IsColumnRef()) << "unresolved";
        EXPECT_EQ(reference.RefersToContextVar(&Context), c.contextVar);  // resolves
        EXPECT_EQ(column.IsColumnRefExpr(), c.columnRef);
        EXPECT_EQ(column.IsAggregate(false), c.aggregate);
        EXPECT_EQ(column.IsAggregate(true), c.strict);
        EXPECT_EQ(column.RefersToContextVars(&Context), c.contextVar);
        EXPECT_EQ(column.RefersTo2(u"t", u"s"), c.refersToTS);
    }
    // The function's name is no column of the table its argument reads.
    EXPECT_FALSE(factor(u"CASED(t.s) = 'A'").RefersTo2(u"t", u"CASED"));
    // Puts the earlier hub back while the local one still exists.
    krSetSqlFunctionHub(previous);
}

// A parenthesised condition used as a value answers for the columns its predicates read (it answered
// "refers to none, all qualified" whatever it held).
TEST_F(ConditionHooksTest, AParenthesisedConditionAnswersForItsColumns) {
    struct Case {
        std::u16string text;
        bool refersToTB;  // RefersTo2("t", "b")
        bool qualified;   // AllColumnReferencesQualified("t")
    };
    // A bare `b` does not count as t.b and also makes the condition not fully qualified. Qualified
    // means any qualifier, not just t: `u.a = 5` passes, and so does `1 = 1`, which has no column
    // to fail on. The search goes into lists, CASE branches and nested NOT conditions, where the
    // bare `c` is found.
    const Case cases[] = {
        {u"t.a = 5 AND t.b = 1", true, true},
        {u"t.a = 5 AND b = 1", false, false},
        {u"t.a = 5 OR u.c IN (1, t.b)", true, true},
        {u"t.s LIKE 'a%' AND NOT (t.b BETWEEN 1 AND c)", true, false},
        {u"ABS(t.b) > 2", true, false},  // the call is an unqualified name
        {u"CASE WHEN t.b = 1 THEN 1 ELSE a END = 1", true, false},
        {u"u.a = 5", false, true},
        {u"1 = 1", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Narrow(c.text));
        CompiledCondition& compiled = Compile(c.text);
        // Guards the unchecked cast on the next line: the condition must hang below a factor of
        // exactly this kind, and the test stops if it does not.
        ASSERT_TRUE(compiled.Cond().Parent()->Is<TkrSqlFacCond>());
        auto& factor = static_cast<TkrSqlFacCond&>(*compiled.Cond().Parent());
        EXPECT_EQ(factor.RefersTo2(u"t", u"b"), c.refersToTB);
        EXPECT_EQ(factor.AllColumnReferencesQualified(u"t"), c.qualified);
        // None of the texts holds an external name or a subquery, so this answer and the next are
        // false for every case.
        EXPECT_FALSE(factor.RefersToContextVars(&Context));
        EXPECT_FALSE(factor.IsCorrelatedSubquery(&Context));
        // The expression that holds the factor asks it.
        auto& expression = static_cast<TkrSqlSimpleExpression&>(*factor.Parent()->Parent());
        EXPECT_EQ(expression.RefersTo(u"t", u"b"), c.refersToTB);
    }
}

}  // namespace
}  // namespace kr
