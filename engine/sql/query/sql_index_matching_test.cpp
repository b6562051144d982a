// The row builder's index matching over a real table: the index that gives a requested output order,
// the sort state of a keyed plan, join indexes and join ranges, filter ranges and the index listing.
#include <gtest/gtest.h>

#include "engine/dictionary/key_descriptors.h"
#include "engine/sql/query/query_test_support.h"
#include "engine/sql/query/sql_row_builder.h"

namespace kr {
namespace {

using namespace kr::test_sql;
using namespace kr::test_query;

// The result columns a, b, c, s are the columns 0 to 3.
class ColumnsScope : public TkrSqlOrderByScope {
  public:
    // Matching ignores ASCII case, and the second argument is not used. An unknown name gives -1.
    // The loop bound is the length of the name list, so a fifth name needs both changed.
    int32_t FindColumn(std::u16string_view aColumnName, bool) override {
        const char16_t* names[] = {u"a", u"b", u"c", u"s"};
        for (int32_t i = 0; i < 4; ++i)
            if (SameTextAscii(aColumnName, names[i])) return i;
        return -1;
    }
};

// Ascending has a default, so {2} asks for column 2 ascending and {1, false} for column 1
// descending.
struct OrderKey {
    int32_t Column;
    bool Ascending = true;
};

// All builders of a test write into the log of one compiled condition's block, and Logged reads
// that same block. That is how the tests check which decision was taken, not only its result.
class IndexMatchingTest : public RowRangeTest {
  protected:
    IndexMatchingTest() {
        FillT();
        Condition = &Compile(u"t.a = 1");
        Condition->Block->SetLogging(true);
        Condition->Block->SetVerboseLogging(true);
    }
    // The numbers in aOrder are field positions of T, in order of significance. A null aCondition
    // leaves the builder without any predicate, so the index choice rests on the order alone.
    std::unique_ptr<TkrSqlRowBuilder> Builder(TkrSqlCondExp* aCondition,
                                              const std::vector<OrderKey>& aOrder) {
        auto builder =
            std::make_unique<TkrSqlRowBuilder>(&Context, Proxy.get(), Condition->Block.get(), aCondition);
        builder->Sources().Add(T.get());
        auto order = TkrIndexDescriptor::CreateStandalone(0, u"OrderBy", 0);
        auto& key = static_cast<TkrCompKeyDescriptor&>(order->KeyDescriptor());
        for (const OrderKey& column : aOrder) key.Add(column.Column).SetAscend(column.Ascending);
        builder->SetOrderByDescriptor(std::move(order));
        return builder;
    }
    // Looks for a part of a line. Nothing here empties the log between builders, so a line written
    // by an earlier case of the same test also counts.
    bool Logged(std::u16string_view aText) const {
        for (const std::u16string& line : Condition->Block->LogList()->Lines())
            if (line.find(aText) != std::u16string::npos) return true;
        return false;
    }
    // Points to what Compile returned and is not owned here. It must outlive a second Compile,
    // since the last test compiles another condition and still reads this one's log.
    CompiledCondition* Condition;
    ColumnsScope Scope;
};

// Kind 2 is an index that runs as requested, 1 one that must be read backwards, 0 no match. I_BD
// runs a ascending, b descending, so a descending, b ascending is its exact mirror and gives 1.
TEST_F(IndexMatchingTest, IndexForTheRequestedOutputOrder) {
    struct Case {
        std::vector<OrderKey> Order;
        int32_t Kind;
        std::u16string Index, Line;
    } cases[] = {
        {{{2}}, 2, u"I_C", u"Match! :2: I_C"},
        {{{2, false}}, 1, u"I_C", u"Reverse match! :I_C"},
        {{{0}, {1, false}}, 2, u"I_BD", u"Match! :4: I_BD"},
        {{{0, false}, {1}}, 1, u"I_BD", u"Reverse match! :I_BD"},
        // Nothing matches: the first index that has segments is the best candidate.
        {{{1}, {0}}, 0, u"I_AB", u"No match. Best candidate:I_AB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(os::Utf16ToUtf8(c.Line));
        // Without this reset the index left by the case before could pass for the one chosen now.
        T->SetIndex(u"");
        auto builder = Builder(nullptr, c.Order);
        EXPECT_EQ(builder->SelectOrderByIndex(Scope), c.Kind);
        EXPECT_EQ(T->CurrentIndexName(), c.Index);
        EXPECT_TRUE(Logged(c.Line));
    }
    // One column that no index leads: nothing is chosen.
    T->SetIndex(u"I_S");
    // Unlike the two-column case without a match, which still switches to a candidate, this one
    // leaves the table's index as it was.
    EXPECT_EQ(Builder(nullptr, {{1}})->SelectOrderByIndex(Scope), 0);
    EXPECT_EQ(T->CurrentIndexName(), u"I_S");
}

// The state compares the requested order with the index of the key relation, so Optimize has to
// run first. The plan for a = 1 uses I_BD in each case, and only the order varies.
TEST_F(IndexMatchingTest, SortStateOfTheKeyedPlan) {
    struct Case {
        std::vector<OrderKey> Order;
        int32_t State;
    } cases[] = {
        {{{0}, {1, false}}, 2},
        {{{0, false}, {1}}, 1},
        {{{0}}, 0},  // the index has more segments than the order
        {{{0}, {1}}, 0},
    };
    for (const Case& c : cases) {
        auto builder = Builder(&Condition->Cond(), c.Order);
        builder->Optimize(true);
        ASSERT_NE(builder->OrderedSources(0).Item(0)->KeyRelation(), nullptr);
        ASSERT_EQ(builder->OrderedSources(0).Item(0)->KeyRelation()->FIndexName, u"I_BD");
        EXPECT_EQ(builder->KeyRelationSortState(Scope), c.State) << c.Order.size();
    }
    // Written by the second case, whose order is the mirror of I_BD.
    EXPECT_TRUE(Logged(u"Output will already be sorted correctly, but reversed"));
}

TEST_F(IndexMatchingTest, JoinIndexesAndJoinRanges) {
    // Column 2 now leads both I_C and U_C, so the searches on c below have a choice.
    T->AddIndex(u"U_C", idNone, false, {TkrIndexFieldDef(2, false, false, 0, 0, nbTop)}, u"");
    auto builder = Builder(nullptr, {});
    TkrSqlFieldProxy *a = T->FieldByName(u"a"), *b = T->FieldByName(u"b"), *c = T->FieldByName(u"c");
    // Starts as true so that the first search proves it writes false.
    bool unique = true;
    // Two indexes lead with a, neither unique: the later stays current.
    EXPECT_TRUE(builder->FindJoinIndex(*T, {a}, true, true, unique));
    EXPECT_FALSE(unique);
    EXPECT_EQ(T->CurrentIndexName(), u"I_BD");
    // Strict, I_BD's descending b does not serve.
    EXPECT_TRUE(builder->FindJoinIndex(*T, {a, b}, true, true, unique));
    EXPECT_EQ(T->CurrentIndexName(), u"I_AB");
    EXPECT_TRUE(builder->FindJoinIndex(*T, {a, b}, true, false, unique));
    EXPECT_EQ(T->CurrentIndexName(), u"I_BD");
    // A unique index exactly on the join fields ends the search.
    EXPECT_TRUE(builder->FindJoinIndex(*T, {c}, true, true, unique));
    EXPECT_TRUE(unique);
    EXPECT_EQ(T->CurrentIndexName(), u"U_C");
    EXPECT_FALSE(builder->FindJoinIndex(*T, {b}, true, true, unique));
    EXPECT_TRUE(Logged(u"Join index is unique"));

    int32_t field = -1;
    std::u16string index;
    // The pairs are c with b and c with c. No index leads with b, so the answer is the pair at
    // position 1, through U_C.
    EXPECT_TRUE(builder->FindJoinRangeIndex({c, c}, *T, {b, c}, field, index));
    EXPECT_EQ(field, 1);
    EXPECT_EQ(index, u"U_C");
    EXPECT_FALSE(builder->FindJoinRangeIndex({b}, *T, {b}, field, index));
    EXPECT_FALSE(builder->FindJoinRangeIndex({}, *T, {}, field, index));

    // A range that keeps one record of six stays; one that keeps them all goes again.
    builder->ApplyJoinRange(*T, u"I_C", os::Variant(10), os::Variant(10));
    EXPECT_EQ(T->CurrentIndexName(), u"I_C");
    EXPECT_EQ(Rows(*T).size(), 1u);
    // The bounds 0 to 255 take in all six records, so the index is dropped again and its name is
    // empty.
    builder->ApplyJoinRange(*T, u"I_C", os::Variant(0), os::Variant(255));
    EXPECT_EQ(T->CurrentIndexName(), u"");
    EXPECT_EQ(Rows(*T).size(), 6u);
    EXPECT_TRUE(Logged(u"Not applying join range (suboptimal)"));
}

TEST_F(IndexMatchingTest, FilterRangeAndIndexListingInThePlan) {
    CompiledCondition& filters = Compile(u"t.a = 1 AND t.b > 5");
    // The list owns its factors, so it gets clones and the compiled term keeps its own.
    std::vector<std::unique_ptr<TkrSqlCondFactor>> list;
    for (int32_t f = 0; f < filters.Term().CondFactorCount(); ++f)
        list.push_back(CloneNodeAs(*filters.Term().CondFactor(f), &filters.Term()));
    auto builder = Builder(nullptr, {});
    ASSERT_TRUE(builder->ApplyFilterIndexRange(*T, list));
    EXPECT_EQ(T->CurrentIndexName(), u"I_AB");
    // The low bound is (1, 5), two segments deep and excluded; the high bound is (1), one segment
    // deep and included. That leaves the rows of a = 1 whose b is 6 or 9.
    EXPECT_EQ(Rows(*T), (std::vector<std::string>{"1,6,20,abc", "1,9,250,abd"}));
    for (const char16_t* line :
         {u"Applying join filter range for t", u"  Found equal expression for field a :  1",
          u"  Found non-equal expression for field b :  5", u"Best key:I_AB",
          u" range - low depth:2 high depth:1 ilo:No ihi:Yes"})
        EXPECT_TRUE(Logged(line)) << os::Utf16ToUtf8(line);
    T->ClearRange();
    builder->LogIndices();
    EXPECT_TRUE(Logged(u"ix#:1 (I_AB), Allow Dups, Unfiltered, segments:2"));
    // Segments count from 0: b is the second segment of I_BD, after a.
    EXPECT_TRUE(Logged(u"seg#:1, b, descending, case-sensitive, nulls at top"));
}

}  // namespace
}  // namespace kr
