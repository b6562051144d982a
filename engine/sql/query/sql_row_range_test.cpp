// Key relations and row ranges driven over real tables through the table proxies, with the conditions
// compiled from SQL text (a parenthesised condition, whose factor holds the search condition).
#include "engine/sql/query/sql_row_range.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "engine/sql/query/query_test_support.h"
#include "engine/storage/deadline.h"

namespace kr {
namespace {

using os::Variant;
using namespace kr::test_sql;
using namespace kr::test_query;

// The relation grows step by step, so each expectation describes it at that point. An equality
// alone names a unique value; adding roG leaves the last segment with one bound, hence open;
// setting its second operator to roLE closes it, and the equal depth stays 1 because only the
// first segment is an equality.
TEST(KeyRelationTest, SegmentsAndTheirSummaries) {
    TkrSqlKeyRelation relation;
    EXPECT_FALSE(relation.ClosedSegment());
    relation.AddSegment()->RelationOperator = roEQ;
    EXPECT_EQ(relation.Segment(0), relation.BottomSegment);
    EXPECT_TRUE(relation.UniqueValue());
    relation.AddSegment()->RelationOperator = roG;
    EXPECT_EQ(relation.EqualKeyDepth(), 1);
    EXPECT_FALSE(relation.ClosedSegment());
    relation.BottomSegment->RelationOperatorB = roLE;
    EXPECT_TRUE(relation.ClosedSegment());
    EXPECT_FALSE(relation.UniqueValue());
    EXPECT_EQ(relation.RelationFieldCount(), 2);
    // The relation has segments 0 and 1, so -1 and 2 are the nearest indexes outside on either
    // side.
    for (int32_t bad : {-1, 2})
        EXPECT_EQ(RaisedMessage([&] { relation.Segment(bad); }), u"Index out of range");
}

// Each case goes through both forms of krComputeRangeBounds. The returned struct is checked
// against the case, and the struct filled in place is then checked against the returned one.
TEST(KeyRelationTest, RangeBoundsOfTheLastSegment) {
    struct Case {
        TkrFieldType type;
        bool asc;
        TkrSqlRelOp op;
        int v;
        TkrSqlRelOp opB;
        int w;
        // The number of key fields that count at each end: 1 means only the leading equality on 7
        // bounds that end, 2 means the last segment's value counts as well.
        int32_t low, high;
        bool includeLow, includeHigh;
        // The last start and end values are expected even where the count leaves them out: roL 300
        // on a byte field has HighCount 1, yet EndValues[1] is still 300.
        int startLast, endLast;
    };
    // Two segments: an equality on 7, then the case's bound(s).
    const Case cases[] = {
        {krtByte, true, roG, 300, roNone, 0, 2, 1, false, true, 300, 300},  // lower bound kept (empty later)
        {krtByte, true, roL, 300, roNone, 0, 1, 1, true, true, 300, 300},   // upper bound dropped
        {krtWord16, true, roGE, -5, roLE, 10, 1, 2, true, true, -5, 10},    // lower dropped, upper 10
        {krtInt32, false, roL, 5, roNone, 0, 2, 1, false, true, 5, 5},      // descending: starts at 5
        {krtInt32, true, roG, 5, roL, 9, 2, 2, false, false, 5, 9},
        {krtInt32, true, roEQ, 5, roNone, 0, 2, 2, true, true, 5, 5},
    };
    // A row range computes each lookup's bounds into the same struct: what one lookup left there must
    // not show in the next.
    TkrSqlRangeBounds reused;
    // Three start values, counts of 3 and a partial length of 9 fit none of the two-segment cases,
    // so any of them that survived a call would show up at once.
    reused.StartValues = {Variant(1), Variant(2), Variant(3)};
    reused.LowCount = reused.HighCount = 3;
    reused.IncludeLowLimit = reused.IncludeHighLimit = false;
    reused.PartialLength = 9;
    for (const Case& c : cases) {
        // The loop variable has to stay a reference: its address minus the start of the array is
        // the case number printed on a failure.
        SCOPED_TRACE(std::to_string(&c - cases));
        TkrSqlKeyRelation relation;
        relation.AddSegment()->RelationOperator = roEQ;
        PkrSqlKeyRelationSegmentData last = relation.AddSegment();
        last->RelationOperator = c.op;
        last->RelationOperatorB = c.opB;
        last->RelationKeyIndexAsc = c.asc;
        const TkrSqlVariantArray primary{Variant(7), Variant(c.v)};
        // With a single operator both arrays carry the same value, so roG 5 expects 5 at both
        // ends; with roG 5 and roL 9 the secondary array carries the 9.
        const TkrSqlVariantArray secondary{Variant(7), Variant(c.opB == roNone ? c.v : c.w)};
        const TkrSqlRangeBounds b = krComputeRangeBounds(relation, primary, secondary, c.type);
        EXPECT_EQ(b.LowCount, c.low);
        EXPECT_EQ(b.HighCount, c.high);
        EXPECT_EQ(b.IncludeLowLimit, c.includeLow);
        EXPECT_EQ(b.IncludeHighLimit, c.includeHigh);
        EXPECT_EQ(b.StartValues[1].AsInt64(), c.startLast);
        EXPECT_EQ(b.EndValues[1].AsInt64(), c.endLast);
        EXPECT_EQ(b.PartialLength, 0);
        krComputeRangeBounds(relation, primary, secondary, c.type, reused);
        EXPECT_EQ(reused.LowCount, b.LowCount);
        EXPECT_EQ(reused.HighCount, b.HighCount);
        EXPECT_EQ(reused.IncludeLowLimit, b.IncludeLowLimit);
        EXPECT_EQ(reused.IncludeHighLimit, b.IncludeHighLimit);
        EXPECT_EQ(reused.PartialLength, b.PartialLength);
        // Asserted, not just expected, since the next lines index element 1. The struct came in
        // with three start values and has to shrink to two.
        ASSERT_EQ(reused.StartValues.size(), 2u);
        ASSERT_EQ(reused.EndValues.size(), 2u);
        EXPECT_EQ(reused.StartValues[1].AsInt64(), c.startLast);
        EXPECT_EQ(reused.EndValues[1].AsInt64(), c.endLast);
    }
}

TEST(KeyRelationTest, KeyValuesThatFitTheirFields) {
    EXPECT_FALSE(krValueFitsKeyField(krtByte, 1, Variant(300)));
    EXPECT_FALSE(krValueFitsKeyField(krtByte, 1, Variant(-1)));
    EXPECT_TRUE(krValueFitsKeyField(krtByte, 1, Variant(255)));
    EXPECT_FALSE(krValueFitsKeyField(krtInt32, 4, Variant(2.5)));
    EXPECT_FALSE(krValueFitsKeyField(krtInt64, 8, Variant(2.5)));
    EXPECT_TRUE(krValueFitsKeyField(krtInt32, 4, Variant(3.0)));
    EXPECT_TRUE(krValueFitsKeyField(krtDouble, 8, Variant(2.5)));
    EXPECT_FALSE(krValueFitsKeyField(krtChar, 3, Variant(u"abcd")));
    EXPECT_TRUE(krValueFitsKeyField(krtChar, 3, Variant(u"abc")));
    EXPECT_TRUE(krValueFitsKeyField(krtInt8, 1, Variant::Null()));
    // 4294967296 is one above the largest 32-bit unsigned number and -32769 one below the smallest
    // 16-bit signed one; the same -32769 lies well inside 64 bits.
    EXPECT_TRUE(krIsAboveFieldTypeRange(krtWord32, Variant(4294967296LL)));
    EXPECT_TRUE(krIsBelowFieldTypeRange(krtInt16, Variant(-32769)));
    EXPECT_FALSE(krIsBelowFieldTypeRange(krtInt64, Variant(-32769)));
}

// Every case runs a list with a single range over t. Where the read count is looked at it equals
// the number of expected rows, which shows that the range itself kept the other rows out and not a
// test made after reading them.
TEST_F(RowRangeTest, KeyRangesReadOnlyTheRowsTheyAdmit) {
    TkrSqlTableProxy& t = FillT();
    struct Case {
        std::u16string condition;
        std::u16string index;
        std::vector<std::u16string> fields;
        std::vector<std::string> rows;
        int64_t read;  // records read through the range (-1: not looked at)
    };
    const Case cases[] = {
        {u"t.c > 300", u"I_C", {u"c"}, {}, 0},
        {u"t.c < 300",
         u"I_C",
         {u"c"},
         {"1,5,10,abb", "1,6,20,abc", "3,1,30,zz", "5,1,40,a", "5,2,50,abc", "1,9,250,abd"},
         6},
        {u"t.a = 5 AND t.b > 1", u"I_AB", {u"a", u"b"}, {"5,2,50,abc"}, 1},
        {u"t.a = 1 AND t.b >= 6 AND t.b < 9", u"I_AB", {u"a", u"b"}, {"1,6,20,abc"}, 1},
        {u"t.a = 1 AND t.b < 6", u"I_BD", {u"a", u"b"}, {"1,5,10,abb"}, 1},
        {u"t.s < 'abcdefgh'", u"I_S", {u"s"}, {"a,", "abb", "abc", "abc"}, 4},
        {u"t.s = 'abcdefgh'", u"I_S", {u"s"}, {}, 0},
        {u"t.s LIKE 'ab%'", u"I_S", {u"s"}, {"abb", "abc", "abc", "abd"}, -1},
        {u"t.a = 2.5", u"I_AB", {u"a"}, {}, 0},
        {u"t.a = 3.0", u"I_AB", {u"a"}, {"3,1,30,zz"}, 1},
        {u"t.a > 2.5", u"I_AB", {u"a"}, {"3,1,30,zz", "5,1,40,a", "5,2,50,abc"}, 3},
        {u"t.a < 2.5", u"I_AB", {u"a"}, {"1,5,10,abb", "1,6,20,abc", "1,9,250,abd"}, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.condition.begin(), c.condition.end()));
        CompiledCondition& compiled = Compile(c.condition);
        TkrSqlRowRangeList list(nullptr);
        TkrSqlRowRange* range = list.Add(&t);
        range->SetKeyRelation(
            Relate(t, compiled.Term(), c.index, c.fields,
                   c.index == u"I_BD" ? std::vector<bool>{true, false} : std::vector<bool>{}));
        std::vector<std::string> rows = JoinRows(list, compiled.Term());
        if (c.index == u"I_S") {
            // Only the text column decides these; compare it alone, in key order.
            for (std::string& row : rows) row = row.substr(row.rfind(',') + 1);
            std::vector<std::string> expected;
            // The expected entry "a," stands for the one-letter text; the others are compared as
            // written.
            for (const std::string& row : c.rows) expected.push_back(row == "a," ? "a" : row);
            EXPECT_EQ(rows, expected);
        } else {
            EXPECT_EQ(rows, c.rows);
        }
        if (c.read >= 0) {
            EXPECT_EQ(list.RecordsRead(), c.read);
        }
        EXPECT_EQ(compiled.Term().CondFactor(0)->cfKnownValue, kvUnknown) << "the marking is reset";
    }
}

// IterateCalled counts the key values really looked up: (1, 1, 3) gives 2, a lone NULL gives 0
// because it equals nothing, and (5, 2.5, NULL, 5) gives 1 because 2.5 cannot occur in an integer
// column.
TEST_F(RowRangeTest, InListsReadEachDistinctValueOnce) {
    TkrSqlTableProxy& t = FillT();
    struct Case {
        std::u16string condition;
        int iterations;
        std::vector<std::string> rows;
    };
    const Case cases[] = {
        {u"t.a IN (1, 1, 3)", 2, {"1,5,10,abb", "1,6,20,abc", "1,9,250,abd", "3,1,30,zz"}},
        {u"t.a IN (NULL)", 0, {}},
        {u"t.a IN (5, 2.5, NULL, 5)", 1, {"5,1,40,a", "5,2,50,abc"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.condition.begin(), c.condition.end()));
        CompiledCondition& compiled = Compile(c.condition);
        TkrSqlRowRangeList list(nullptr);
        TkrSqlRowRange* range = list.Add(&t);
        range->SetKeyRelation(Relate(t, compiled.Term(), u"I_AB", {u"a"}));
        EXPECT_EQ(JoinRows(list, compiled.Term()), c.rows);
        EXPECT_EQ(range->IterateCalled(), c.iterations);
    }
}

// Here the index is not given: ApplyFilterRange picks it from the factors, and the test reads the
// choice back from the table before it checks the rows.
TEST_F(RowRangeTest, FilterRangesTakeTheDeepestIndex) {
    TkrSqlTableProxy& t = FillT();
    struct Case {
        std::u16string condition;
        std::u16string index;
        std::vector<std::string> rows;
    };
    const Case cases[] = {
        // I_AB at depth 2: start (1, 5) exclusive, end (1).
        {u"t.a = 1 AND t.b > 5", u"I_AB", {"1,6,20,abc", "1,9,250,abd"}},
        {u"t.a = 1 AND t.b <= 6", u"I_AB", {"1,5,10,abb", "1,6,20,abc"}},
        {u"t.a = 1 AND t.b > 5 AND t.b < 9", u"I_AB", {"1,6,20,abc"}},
        {u"t.c >= 50", u"I_C", {"5,2,50,abc", "1,9,250,abd"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.condition.begin(), c.condition.end()));
        CompiledCondition& compiled = Compile(c.condition);
        std::vector<std::unique_ptr<TkrSqlCondFactor>> filters;
        for (int32_t f = 0; f < compiled.Term().CondFactorCount(); ++f)
            filters.push_back(CloneNodeAs(*compiled.Term().CondFactor(f), &compiled.Term()));
        ASSERT_TRUE(TkrSqlRowRange::ApplyFilterRange(&Context, t, filters));
        EXPECT_EQ(t.CurrentIndexName(), c.index);
        EXPECT_EQ(Rows(t), c.rows);
        // All cases share one table, so the range is taken off before the next condition chooses
        // its own.
        t.ClearRange();
    }
    // Nothing an index can use: the table is left as it was.
    CompiledCondition& compiled = Compile(u"t.b = 1");
    std::vector<std::unique_ptr<TkrSqlCondFactor>> filters;
    filters.push_back(CloneNodeAs(*compiled.Term().CondFactor(0), &compiled.Term()));
    // I_C is selected beforehand so that an untouched table can be told from one whose index the
    // refused call had changed.
    t.SetIndex(u"I_C");
    EXPECT_FALSE(TkrSqlRowRange::ApplyFilterRange(&Context, t, filters));
    EXPECT_EQ(t.CurrentIndexName(), u"I_C");
}

// Two segments on the same field compare their arguments by text: distinct nodes written alike are
// equal, with the texts made by the comparison or answered by the caller.
TEST_F(RowRangeTest, SegmentsCompareTheirArgumentsByText) {
    TkrSqlTableProxy& t = FillT();
    CompiledCondition& compiled = Compile(u"t.a = 1 + 2 AND t.a = 1 + 2 AND t.a = 3");
    std::vector<TkrSqlKeyRelationSegmentData> segments(4);  // the last has no argument
    for (size_t s = 0; s < segments.size(); ++s) {
        segments[s].RelationOperator = roEQ;
        segments[s].RelationField = t.FieldByName(u"a");
        // The fourth segment keeps its default argument, to compare a segment that has none with
        // the others.
        if (s == 3) continue;
        std::u16string field;
        TkrSqlRelOp op = roNone;
        bool sameCase = false, nullTest = false;
        TkrSqlCondFactor& factor = *compiled.Term().CondFactor(static_cast<int32_t>(s));
        ASSERT_TRUE(factor.IsRelationTo(&Context, t.Name(), field, op, segments[s].ArgExpression, sameCase,
                                        nullTest));
    }
    // The first two arguments must be different nodes; were they one node, the comparison by text
    // would not be put to the test.
    ASSERT_NE(segments[0].ArgExpression, segments[1].ArgExpression);
    // The callback returns views into these strings. Elements of a std::map stay where they are
    // when others are added, so a view handed out earlier remains valid.
    std::map<const TkrSqlNode*, std::u16string> texts;
    const std::function<std::u16string_view(const TkrSqlNode*)> textOf = [&](const TkrSqlNode* aNode) {
        auto found = texts.find(aNode);
        if (found == texts.end()) found = texts.emplace(aNode, aNode->ToString()).first;
        return std::u16string_view(found->second);
    };
    for (const bool answered : {false, true}) {
        SCOPED_TRACE(answered);
        const auto equal = [&](size_t a, size_t b) {
            return TkrSqlKeyRelation::IsEqual(
                segments[a], segments[b],
                answered ? textOf : std::function<std::u16string_view(const TkrSqlNode*)>());
        };
        // Text decides and not value: "1 + 2" equals the other "1 + 2" but not "3". A segment
        // without an argument equals itself and none that has one.
        EXPECT_TRUE(equal(0, 1));
        EXPECT_FALSE(equal(1, 2));
        EXPECT_FALSE(equal(2, 3));
        EXPECT_FALSE(equal(3, 0));
        EXPECT_TRUE(equal(3, 3));
    }
}

TEST_F(RowRangeJoinTest, NestedLoopsOverTheInnerKey) {
    FillPQ(4, 2);
    CompiledCondition& compiled = Compile(u"dt.id = mt.id AND mt.v > 10");
    TkrSqlRowRangeList list(nullptr);
    Arrange(list, compiled.Term());
    EXPECT_EQ(JoinRows(list, compiled.Term()),
              (std::vector<std::string>{"2,20|2,0", "2,20|2,1", "4,40|4,0", "4,40|4,1"}));
    // p's four rows, then q's rows under p 2 and p 4 (p 1 fails its own factor before q is read).
    EXPECT_EQ(list.RecordsRead(), 8);
    // Item 0 is the inner table. It is asked for p 2, 3 and 4, whose v of 20, 30 and 40 passes the
    // test on 10; p 3 finds no rows there but still counts as a call.
    EXPECT_EQ(list.Item(0)->IterateCalled(), 3);
}

// Each factor is tested at the innermost level it reads, whichever side of a comparison names the level's
// table, by qualifier (in any case) or through a column bound to it; a column compared with a literal
// either way round reads the column's level.
TEST_F(RowRangeJoinTest, FactorsAreTestedAtTheInnermostLevelTheyRead) {
    FillPQ(2, 1);
    CompiledCondition& compiled = Compile(
        u"mt.id = dt.id AND mt.v = mt.id AND dt.w = dt.id AND mt.id = 2 AND mt.v > dt.w + 1 AND "
        u"MT.v = Mt.id AND Dt.w < MT.v AND 5 > DT.w AND 0 <= Mt.v AND dt.id <> 7");
    TkrSqlRowRangeList list(nullptr);
    Arrange(list, compiled.Term());
    JoinRows(list, compiled.Term());
    // Level 0 is the inner table dt and level 1 the outer table mt, so a factor that reads both,
    // such as mt.v > dt.w + 1, has to wait for level 0.
    std::vector<int32_t> levels;
    for (int32_t f = 0; f < compiled.Term().CondFactorCount(); ++f)
        levels.push_back(compiled.Term().CondFactor(f)->EvalLevel);
    EXPECT_EQ(levels, (std::vector<int32_t>{0, 1, 0, 1, 0, 1, 0, 0, 1, 0}));
}

// Only p 2 has a partner in q. Rows 1 and 3 must come out once each with nulls in the q columns.
TEST_F(RowRangeJoinTest, OuterJoinPadsTheInnerTableWithNulls) {
    FillPQ(3, 1);
    CompiledCondition& compiled = Compile(u"dt.id = mt.id");
    TkrSqlRowRangeList list(nullptr);
    list.SetOuterJoin(true);
    Arrange(list, compiled.Term());
    EXPECT_EQ(JoinRows(list, compiled.Term()),
              (std::vector<std::string>{"1,10|<null>,<null>", "2,20|2,0", "3,30|<null>,<null>"}));
}

// A clock moved by hand, so that the deadline passes at a chosen row and the test does not depend
// on how fast it runs.
uint64_t gFakeTicks = 1000000;
uint64_t FakeTicks() noexcept { return gFakeTicks; }

TEST_F(RowRangeJoinTest, LongJoinsStopAtTheDeadline) {
    FillPQ(10000, 1);
    CompiledCondition& compiled = Compile(u"dt.id = mt.id");
    TkrSqlRowRangeList list(nullptr);
    Arrange(list, compiled.Term());
    // The tick source is replaced before the deadline is set, so that the deadline is measured on
    // the same clock that later jumps by 5000 ticks.
    const TkrTickSource old = krSetDeadlineTickSource(&FakeTicks);
    krSetThreadDeadline(1000, true);
    int64_t produced = 0;
    const uint32_t code = RaisedCode([&] {
        list.Join(
            &Context, &compiled.Term(),
            [&](void*) {
                if (++produced == 3000) gFakeTicks += 5000;  // the clock passes the deadline
                return true;
            },
            nullptr, false);
    });
    // Deadline and tick source outlive the test, so both are put back before anything is checked.
    // RaisedCode has turned the error into a number by then, so these lines are reached.
    krSetThreadDeadline(0, true);
    krSetDeadlineTickSource(old);
    EXPECT_EQ(code, 15461u);
    EXPECT_GE(produced, 3000);
    // Even if each further record gave a row, 1024 more after row 3000 end near 4024, which leaves
    // room below 5000.
    EXPECT_LT(produced, 5000) << "the join stops within the next 1024 records it reads";
}

}  // namespace
}  // namespace kr
