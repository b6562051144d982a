// The sub-query forms over a query stand-in that answers the query checks from a list of rows, so that
// what each form asks, when it asks and what it makes of the answers is seen before SELECT runs them.
#include "engine/sql/expr/subquery_predicates.h"

#include "engine/sql/expr/expr_test_support.h"

namespace kr {
namespace {

using os::Variant;
using test_expr::ErrorOf;

// One column of values (Columns > 1 pretends more columns); counts how often it is run.
class TkrTestQuery : public TkrSqlNode, public IkrSqlSubQueryChecks {
    // Besides TkrSqlNode it implements IkrSqlSubQueryChecks, the interface through which the
    // predicate forms put their questions, so a form can be tested without a real SELECT behind
    // it.
    KR_SQL_NODE_CLASS(TkrTestQuery, TkrSqlNode)

    explicit TkrTestQuery(TkrSqlNode* aParent) : TkrSqlNode(aParent) {}

    // The whole result of the query, one value per row. Tests replace it between two evaluations
    // of the same form, so a form that kept an earlier answer would fail.
    std::vector<Variant> Rows;
    // Only reported through SubQueryColumnCount. Each row still holds one value, and setting 2 is
    // enough to reach the single-column checks of IN and MATCH.
    int32_t Columns = 1;
    // Handed out by IsDependent. Assign copies it, but Equals and the stream leave it out, so a
    // round trip proves nothing about it.
    bool Dependent = false;
    // Raised first thing by each method that answers from Rows, before any early return or throw,
    // so a failed run counts too. Questions about type, columns or dependency do not count. A
    // value of 0 proves that a form answered without its query.
    int32_t Runs = 0;

    TkrFieldType SubQueryType(TkrSqlContext*) override { return krtInt32; }
    void SubQueryColumn(TkrSqlContext*, int32_t& aSize, int32_t& aDecimals,
                        const TkrLocaleDescriptor*& aLocale) override {
        aSize = 4;
        aDecimals = 0;
        aLocale = nullptr;
    }
    int32_t SubQueryColumnCount(TkrSqlContext*) override { return Columns; }
    // Any number type is accepted and anything else raises. The comparison of the text column s at
    // the end of QuantifiedComparisons relies on this.
    void MatchSubQueryType(TkrSqlContext*, TkrFieldType aExpectedType, bool) override {
        if (!IsNumberType(aExpectedType)) RaiseTypeMismatch(u"");
    }
    // No row gives NULL, one row gives its value, and two or more raise, whatever the values are.
    os::Variant ScalarValue(TkrSqlContext*) override {
        ++Runs;
        if (Rows.size() > 1) throw EkrInternalSQLException(u"Scalar sub-query expected");
        return Rows.empty() ? Variant::Null() : Rows.front();
    }
    // Counts rows, not values: a single NULL row makes the query non-empty.
    bool CheckNonEmpty(TkrSqlContext*) override {
        ++Runs;
        return !Rows.empty();
    }
    // NULL rows are passed over and the answer is a plain bool: 3 in {3, NULL} is true, and 1 in
    // {3, NULL} is false, not unknown. The searched value is read as an Int64, so the form has to
    // deal with a NULL operand before it calls this.
    bool CheckForValue(TkrSqlContext*, const Variant& aValue, bool) override {
        ++Runs;
        for (const Variant& v : Rows)
            if (!v.IsNull() && v.AsInt64() == aValue.AsInt64()) return true;
        return false;
    }
    // ALL and ANY the way a query answers them: NULL rows leave the answer UNKNOWN unless decided.
    TkrSqlTriStateBool CheckAllValues(TkrSqlContext*, TkrSqlRelOp aOp, const Variant& aValue) override {
        return Quantified(aOp, aValue, true);
    }
    TkrSqlTriStateBool CheckAnyValue(TkrSqlContext*, TkrSqlRelOp aOp, const Variant& aValue) override {
        return Quantified(aOp, aValue, false);
    }
    // Compares each pair once, with j starting behind i. {1, 1} fails on its only pair, while an
    // empty or one-row result has no pair and therefore holds no duplicates.
    bool CheckNoDups(TkrSqlContext*) override {
        ++Runs;
        for (size_t i = 0; i < Rows.size(); ++i)
            for (size_t j = i + 1; j < Rows.size(); ++j)
                if (Rows[i].AsInt64() == Rows[j].AsInt64()) return false;
        return true;
    }
    // Counts the hits instead of stopping at the first, because the unique form needs exactly one.
    // For 3 in {3, 3} there are two hits, so the plain test is true and the unique one false. The
    // match option plays no part in the answer.
    bool MatchValue(TkrSqlContext*, const Variant& aValue, bool aUnique, TkrSqlMatchOption) override {
        ++Runs;
        int32_t hits = 0;
        for (const Variant& v : Rows)
            if (!v.IsNull() && v.AsInt64() == aValue.AsInt64()) ++hits;
        return aUnique ? hits == 1 : hits > 0;
    }
    bool IsDependent() const override { return Dependent; }
    // Knows the one name Q, which lets a test see that a form passes the question on to its query.
    bool SubQueryRefersTo(std::u16string_view aTableName) const override { return aTableName == u"Q"; }
    // Reports that nothing changed, so a loop that simplifies until nothing changes is not kept
    // going by this node.
    bool SimplifySubQuery(TkrSqlContext*) override { return false; }
    void UnbindSubQuery() override {}

    void Assign(const TkrSqlNode& aSource) override {
        // Has to come before the cast, since static_cast does not check the class itself.
        CheckAssignable(aSource);
        const auto& source = static_cast<const TkrTestQuery&>(aSource);
        Rows = source.Rows;
        Columns = source.Columns;
        Dependent = source.Dependent;
    }
    // Compares structure, not SQL values: two NULL rows are equal here. The row counts are
    // compared before the loop, which indexes both lists with the same i.
    bool Equals(const TkrSqlNode& aNode) const override {
        if (!aNode.Is<TkrTestQuery>()) return false;
        const auto& other = static_cast<const TkrTestQuery&>(aNode);
        if (other.Rows.size() != Rows.size() || other.Columns != Columns) return false;
        // The NULL flags are compared first, so values are read only where both rows have one.
        for (size_t i = 0; i < Rows.size(); ++i)
            if (Rows[i].IsNull() != other.Rows[i].IsNull() ||
                (!Rows[i].IsNull() && Rows[i].AsInt64() != other.Rows[i].AsInt64()))
                return false;
        return true;
    }
    // Reads in exactly the order SaveToStream writes: column count, row count, then a NULL flag
    // and a number for each row.
    void LoadFromStream(TkrSqlPSMReader& aStream) override {
        Columns = aStream.ReadInt();
        const int32_t count = aStream.ReadInt();
        // Loading replaces the rows the node already had; without this they would stay in front of
        // the loaded ones.
        Rows.clear();
        for (int32_t i = 0; i < count; ++i) {
            const bool isNull = aStream.ReadBool();
            // Read for a NULL row as well, because the writer puts a 0 there. Skipping it would
            // shift all rows that follow.
            const int32_t v = aStream.ReadInt();
            Rows.push_back(isNull ? Variant::Null() : Variant(v));
        }
    }
    void SaveToStream(TkrSqlPSMWriter& aStream) const override {
        aStream.WriteInt(Columns);
        aStream.WriteInt(static_cast<int32_t>(Rows.size()));
        for (const Variant& v : Rows) {
            aStream.WriteBool(v.IsNull());
            aStream.WriteInt(v.IsNull() ? 0 : v.AsInt32());
        }
    }
    // A fixed text that does not depend on Rows. The texts the tests expect from each form contain
    // it literally.
    std::u16string ToString() const override { return u"SELECT x FROM q"; }

  private:
    // Answers ALL (aAll true) and ANY in three-valued logic. For 3 > ALL {1, NULL}, row 1 holds
    // and the NULL leaves the answer open, so it is UNKNOWN. For 3 > ALL {5, NULL}, row 5 fails at
    // once and the answer is FALSE.
    TkrSqlTriStateBool Quantified(TkrSqlRelOp aOp, const Variant& aValue, bool aAll) {
        ++Runs;
        bool unknown = false;
        for (const Variant& v : Rows) {
            if (v.IsNull()) {
                // Only noted, without leaving the loop, because a later row may still decide: 3 =
                // ANY {NULL, 3} is TRUE.
                unknown = true;
                continue;
            }
            // ALL ends at the first row that fails, ANY at the first that holds.
            if (CompareFieldValues(aOp, aValue, v, nullptr, nullptr, false, false, true) != aAll)
                return aAll ? tsbFalse : tsbTrue;
        }
        // Reached when no row decided. With no rows at all, ALL is TRUE and ANY is FALSE.
        return unknown ? tsbUnknown : aAll ? tsbTrue : tsbFalse;
    }

  public:
    void Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool) override {
        aCallback(*this, aUserData);
    }
};

// A column that also names itself as a plain column of no table, as column references do.
class TkrTestPlainColumnFac : public test_expr::TkrTestColumnFac {
    KR_SQL_NODE_CLASS(TkrTestPlainColumnFac, test_expr::TkrTestColumnFac)

    explicit TkrTestPlainColumnFac(TkrSqlNode* aParent) : TkrTestColumnFac(aParent) {}

    bool IsColumn(std::u16string& aTableName, std::u16string& aColumnName) const override {
        aTableName.clear();
        aColumnName = Name;
        return true;
    }
};

// Builds the forms bottom-up by ownership: a parent is created first, because each child takes it
// in its constructor, and the finished child is then moved into it.
class SubQueryTest : public test_expr::ExprFixture {
  protected:
    SubQueryTest() {
        // The static local makes the registration run once per process, although the fixture is
        // constructed anew for each test.
        static const bool registered = [] {
            RegisterSqlNodeClass<TkrTestQuery>();
            RegisterSqlNodeClass<TkrTestPlainColumnFac>();
            return true;
        }();
        (void)registered;
        // The expected truths in the tests rest on these two columns: x is 3 and n is NULL.
        Row.Set(u"x", krtInt32, Variant(3));
        Row.Set(u"n", krtInt32, Variant::Null());
    }

    // A query under aParent with the given rows (NULL for a null row).
    static std::unique_ptr<TkrSqlNode> Query(TkrSqlNode* aParent, std::initializer_list<Variant> aRows,
                                             int32_t aColumns = 1) {
        auto query = std::make_unique<TkrTestQuery>(aParent);
        query->Rows = aRows;
        query->Columns = aColumns;
        return query;
    }
    // An unchecked cast, valid only for nodes that Query made.
    static TkrTestQuery& Of(TkrSqlNode* aQuery) { return static_cast<TkrTestQuery&>(*aQuery); }
    // NULL is asked for first, because UNKNOWN arrives as a NULL variant and has no boolean to
    // read.
    static std::string Truth(const Variant& aValue) {
        return aValue.IsNull() ? "U" : aValue.AsBoolean() ? "T" : "F";
    }
    // Stored and read back: the same node, the same text.
    void ExpectRoundTrip(const TkrSqlNode& aNode) {
        // The loaded node is compared both as a structure and as text, and a clone is compared as
        // well, so a field missing from the stream or from Assign shows up if Equals looks at it.
        const auto loaded = test_expr::ReadBack(test_expr::StreamOf(aNode), &Statement);
        EXPECT_TRUE(loaded->Equals(aNode)) << std::string(aNode.ClassName().begin(), aNode.ClassName().end());
        EXPECT_EQ(loaded->ToString(), aNode.ToString());
        EXPECT_TRUE(aNode.Clone(&Statement)->Equals(aNode));
    }
    std::unique_ptr<TkrSqlCPSimple> Quantified(std::u16string_view aColumn, TkrSqlRelOp aOp, bool aAll,
                                               std::initializer_list<Variant> aRows,
                                               TkrSqlNode* aParent = nullptr) {
        // A form that is to sit inside a condition factor gets that factor as its parent;
        // otherwise the statement is the parent.
        auto cp = std::make_unique<TkrSqlCPSimple>(aParent != nullptr ? aParent : &Statement);
        // There is no right operand: the ALL or ANY clause set below takes its place.
        cp->SetOperands(CloneNodeAs(ColumnExpr(aColumn), cp.get()), nullptr);
        cp->SetRelOp(aOp);
        auto clause = std::make_unique<TkrSqlAllOrAnyClause>(cp.get());
        clause->FAll = aAll;
        clause->SetSubQuery(Query(clause.get(), aRows));
        cp->SetAllOrAnyClause(std::move(clause));
        return cp;
    }
    std::unique_ptr<TkrSqlCPIn> InQuery(std::u16string_view aColumn, bool aNegated,
                                        std::initializer_list<Variant> aRows, int32_t aColumns = 1) {
        auto in = std::make_unique<TkrSqlCPIn>(&Statement);
        auto clause = std::make_unique<TkrSqlInSub>(in.get());
        clause->FNegated = aNegated;
        clause->SetSubQuery(Query(clause.get(), aRows, aColumns));
        auto value = std::make_unique<TkrSqlSimpleExpression>(in.get());
        // Uses the plain-column factor rather than ColumnExpr, because the key relation tests need
        // an operand that names itself as a column through IsColumn.
        auto column = std::make_unique<TkrTestPlainColumnFac>(&AddTerm(*value));
        column->Name = aColumn;
        value->Term(0)->AddFactor(std::move(column));
        in->SetOperands(std::move(value), std::move(clause));
        return in;
    }
};

TEST_F(SubQueryTest, QuantifiedComparisons) {
    struct Case {
        const char16_t* column;
        TkrSqlRelOp op;
        bool all;
        std::initializer_list<Variant> rows;
        const char* truth;
    };
    const Variant null = Variant::Null();
    for (const Case& c :
         {Case{u"x", roG, true, {Variant(1), Variant(2)}, "T"},
          Case{u"x", roG, true, {Variant(1), Variant(5)}, "F"},
          Case{u"x", roG, true, {Variant(1), null}, "U"}, Case{u"x", roG, true, {}, "T"},
          Case{u"x", roEQ, false, {Variant(1), Variant(3)}, "T"},
          Case{u"x", roEQ, false, {Variant(1), null}, "U"}, Case{u"x", roEQ, false, {}, "F"}}) {
        // With x = 3, x > ALL (1, 5) fails at 5, and x = ANY (1, NULL) finds no equal row but
        // cannot rule one out, hence U.
        auto cp = Quantified(c.column, c.op, c.all, c.rows);
        EXPECT_EQ(Truth(cp->GetValue(&Context)), c.truth) << (c.all ? "ALL " : "ANY ") << c.rows.size();
    }
    // A NULL left value is UNKNOWN without running the query.
    auto onNull = Quantified(u"n", roG, true, {Variant(1)});
    EXPECT_EQ(Truth(onNull->GetValue(&Context)), "U");
    EXPECT_EQ(Of(onNull->AllOrAnyClause()->SubQuery()).Runs, 0);

    auto cp = Quantified(u"x", roGE, true, {Variant(1)});
    EXPECT_EQ(cp->ToString(), u"x >= ALL (SELECT x FROM q)");
    EXPECT_EQ(cp->GetType(&Context), krtBoolean);
    EXPECT_EQ(cp->GetTitle(false), u"COND");
    std::u16string field;
    TkrSqlRelOp op = roNone;
    TkrSqlNode* arg = nullptr;
    bool sameCase = true, nullTest = false;
    EXPECT_FALSE(cp->IsRelationTo(&Context, u"", field, op, arg, sameCase, nullTest));
    ExpectRoundTrip(*cp);
    // The simplifier keeps NOT x > ALL (query) as it is and derives nothing from a quantified comparison.
    TkrSqlCondTerm term(&Statement);
    // Builds a conjunction of two factors: the negated ALL over no rows, which is FALSE, and the
    // ANY that finds 3, which is TRUE.
    for (int i = 0; i < 2; ++i) {
        auto factor = std::make_unique<TkrSqlCondFactor>(&term);
        factor->FUnaryNot = i == 0;
        // NOT x > ALL (no rows) is FALSE, while x <= ALL (no rows) would be TRUE; x = ANY (3) is TRUE.
        factor->SetCondPrimary(i == 0 ? Quantified(u"x", roG, true, {}, factor.get())
                                      : Quantified(u"x", roEQ, false, {Variant(3)}, factor.get()));
        term.AddCondFactor(std::move(factor));
    }
    const std::u16string before = term.ToString();
    // The work happens in the loop condition: simplification is repeated until a pass reports no
    // change.
    while (term.Simplify(&Context)) {
    }
    EXPECT_EQ(term.ToString(), before);
    // FALSE AND TRUE is FALSE. Had the negation been pushed into the operator, x <= ALL (no rows)
    // would be TRUE and so would the whole term, which makes this check catch such a rewrite even
    // if the text were overlooked.
    EXPECT_TRUE(term.AsBoolean(&Context) == tsbFalse);
    // The left operand's type is checked against the query.
    Row.Set(u"s", krtWideString, Variant(u"a"));
    // Only asserts that some error is raised, not which one.
    EXPECT_NE(ErrorOf([&] { Quantified(u"s", roEQ, false, {Variant(1)})->GetValue(&Context); }),
              u"(nothing raised)");
}

TEST_F(SubQueryTest, InWithAQuery) {
    const Variant null = Variant::Null();
    struct Case {
        const char16_t* column;
        bool negated;
        std::initializer_list<Variant> rows;
        const char* truth;
    };
    for (const Case& c :
         {Case{u"x", false, {Variant(1), Variant(3)}, "T"}, Case{u"x", false, {Variant(1)}, "F"},
          Case{u"x", true, {Variant(1)}, "T"}, Case{u"x", true, {Variant(3), null}, "F"},
          Case{u"n", false, {Variant(1)}, "U"}, Case{u"n", true, {Variant(1)}, "U"}}) {
        auto in = InQuery(c.column, c.negated, c.rows);
        EXPECT_EQ(Truth(in->GetValue(&Context)), c.truth) << (c.negated ? "NOT IN " : "IN ") << c.rows.size();
    }
    auto onNull = InQuery(u"n", false, {Variant(1)});
    // Evaluated just for its effect on Runs; the answer itself is covered by the cases above.
    onNull->GetValue(&Context);
    EXPECT_EQ(Of(static_cast<TkrSqlInSub*>(onNull->InClause())->SubQuery()).Runs, 0);

    // While a row range reads rows through the query's values, each test is TRUE.
    auto in = InQuery(u"x", false, {Variant(1)});
    auto& clause = static_cast<TkrSqlInSub&>(*in->InClause());
    // 3 is not in {1}, so TRUE can only come from the flag, and the FALSE after it is cleared
    // shows that the flag leaves nothing behind.
    clause.FAlwaysTrue = true;
    EXPECT_EQ(Truth(in->GetValue(&Context)), "T");
    clause.FAlwaysTrue = false;
    EXPECT_EQ(Truth(in->GetValue(&Context)), "F");
    EXPECT_EQ(in->ToString(), u"x IN (SELECT x FROM q)");
    ExpectRoundTrip(*in);

    // The key relation offers the query itself, unless negated or dependent on outer rows.
    std::u16string field;
    TkrSqlRelOp op = roNone;
    TkrSqlNode* arg = nullptr;
    bool sameCase = true, nullTest = false;
    EXPECT_TRUE(in->IsRelationTo(&Context, u"T", field, op, arg, sameCase, nullTest));
    EXPECT_EQ(op, roInList);
    // The argument is the clause's own query node, not a copy, so it lives only as long as the
    // predicate does.
    EXPECT_EQ(arg, clause.SubQuery());
    // Changes the same node that was just offered, so the next refusal is due to the dependency
    // alone.
    Of(clause.SubQuery()).Dependent = true;
    EXPECT_FALSE(in->IsRelationTo(&Context, u"T", field, op, arg, sameCase, nullTest));
    EXPECT_FALSE(InQuery(u"x", true, {})->IsRelationTo(&Context, u"T", field, op, arg, sameCase, nullTest));

    // A query of two columns is refused when evaluated and when a key relation is asked for.
    const std::u16string single = u"Error in IN clause: Single-column query expected";
    EXPECT_EQ(ErrorOf([&] { InQuery(u"x", false, {Variant(1)}, 2)->GetValue(&Context); }), single);
    EXPECT_EQ(ErrorOf([&] {
                  InQuery(u"x", false, {Variant(1)}, 2)
                      ->IsRelationTo(&Context, u"T", field, op, arg, sameCase, nullTest);
              }),
              single);
}

TEST_F(SubQueryTest, ExistsUniqueAndMatch) {
    auto exists = std::make_unique<TkrSqlCPExists>(&Statement);
    exists->SetSubQuery(Query(exists.get(), {}));
    EXPECT_EQ(Truth(exists->GetValue(&Context)), "F");
    // One row holding NULL: EXISTS asks for rows, not for values, and becomes TRUE.
    Of(exists->SubQuery()).Rows = {Variant::Null()};
    EXPECT_EQ(Truth(exists->GetValue(&Context)), "T");
    EXPECT_EQ(exists->ToString(), u" EXISTS (SELECT x FROM q)");
    EXPECT_TRUE(exists->RefersTo(u"Q"));
    ExpectRoundTrip(*exists);

    auto unique = std::make_unique<TkrSqlCPUnique>(&Statement);
    unique->SetSubQuery(Query(unique.get(), {Variant(1), Variant(1)}));
    EXPECT_EQ(Truth(unique->GetValue(&Context)), "F");
    // Without rows there can be no duplicates, so UNIQUE turns TRUE.
    Of(unique->SubQuery()).Rows.clear();
    EXPECT_EQ(Truth(unique->GetValue(&Context)), "T");
    EXPECT_EQ(unique->ToString(), u" UNIQUE (SELECT x FROM q)");
    EXPECT_FALSE(unique->Equals(*exists));
    ExpectRoundTrip(*unique);

    auto match = std::make_unique<TkrSqlCPMatch>(&Statement);
    match->SetOperands(CloneNodeAs(ColumnExpr(u"x"), match.get()),
                       Query(match.get(), {Variant(3), Variant(3)}));
    EXPECT_EQ(Truth(match->GetValue(&Context)), "T");
    // The same operands as before: 3 occurs twice, which satisfies MATCH but not MATCH UNIQUE.
    match->FUnique = true;
    EXPECT_EQ(Truth(match->GetValue(&Context)), "F");
    match->FOption = moFull;
    EXPECT_EQ(match->ToString(), u"x MATCH UNIQUE FULL(SELECT x FROM q)");
    ExpectRoundTrip(*match);
    // With the option left at its default, a NULL left operand makes MATCH TRUE, unlike IN, where
    // it gives UNKNOWN. Runs shows that the query is not consulted.
    auto onNull = std::make_unique<TkrSqlCPMatch>(&Statement);
    onNull->SetOperands(CloneNodeAs(ColumnExpr(u"n"), onNull.get()), Query(onNull.get(), {}));
    EXPECT_EQ(Truth(onNull->GetValue(&Context)), "T");
    EXPECT_EQ(Of(onNull->SubQuery()).Runs, 0);
    auto wide = std::make_unique<TkrSqlCPMatch>(&Statement);
    wide->SetOperands(CloneNodeAs(ColumnExpr(u"x"), wide.get()), Query(wide.get(), {}, 2));
    EXPECT_EQ(ErrorOf([&] { wide->GetValue(&Context); }),
              u"Error in statement: Single-column sub-query expected");
}

TEST_F(SubQueryTest, ScalarSubQueryFactor) {
    TkrSqlSimpleExpression& e = NewExpr();
    TkrSqlTerm& term = AddTerm(e);
    auto factor = std::make_unique<TkrSqlFacSub>(&term);
    factor->SetUnaryMinus(true);
    factor->SetSubQuery(Query(factor.get(), {Variant(4)}));
    // Taken before the factor is moved into the term. Moving the unique_ptr leaves the object
    // where it is, so the reference stays valid as long as the expression lives.
    TkrSqlFacSub& sub = *factor;
    term.AddFactor(std::move(factor));
    AddInt(AddTerm(e), 1);
    // The unary minus belongs to the factor: -(4) + 1 is -3.
    EXPECT_EQ(e.GetValue(&Context).AsInt64(), -3);
    EXPECT_EQ(sub.HasStaticValue(&Context), hsvNo);
    // Still 1 after HasStaticValue, so asking whether the value is static does not run the query.
    EXPECT_EQ(Of(sub.SubQuery()).Runs, 1);
    e.GetValue(&Context);
    EXPECT_EQ(Of(sub.SubQuery()).Runs, 2);  // run again at every evaluation
    EXPECT_EQ(sub.GetTitle(false), u"SUB");
    EXPECT_EQ(sub.ToString(), u" -  (SELECT x FROM q)");
    Of(sub.SubQuery()).Rows.clear();
    EXPECT_TRUE(sub.GetValue(&Context).IsNull());
    Of(sub.SubQuery()).Rows = {Variant(1), Variant(2)};
    EXPECT_EQ(ErrorOf([&] { sub.GetValue(&Context); }), u"Scalar sub-query expected");
    // The query now has two rows, which evaluation refuses, so this also shows that storing,
    // reading back, cloning and printing do not evaluate it.
    ExpectRoundTrip(sub);

    // A stored form whose query is a node that answers no query checks is refused.
    auto notAQuery = std::make_unique<TkrSqlFacSub>(&Statement);
    // Setting and storing such a node is accepted; the refusal comes when it is read back.
    notAQuery->SetSubQuery(std::make_unique<TkrSqlNullLiteral>(notAQuery.get()));
    EXPECT_EQ(ErrorOf([&] { test_expr::ReadBack(test_expr::StreamOf(*notAQuery), &Statement); }),
              u"A stored sub-query is no query");
}

}  // namespace
}  // namespace kr
