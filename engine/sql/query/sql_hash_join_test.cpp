// The hash and merge joins of the row builder: the same rows as the nested loops over tables with NULLs
// and duplicate keys, their gates and the hash join's memory budget.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "engine/sql/query/query_test_support.h"
#include "engine/sql/query/sql_row_builder.h"
#include "engine/storage/block_cache.h"
#include "engine/storage/deadline.h"

namespace kr {
namespace {

using os::Variant;
using namespace kr::test_sql;
using namespace kr::test_query;

using RowList = std::vector<std::string>;

// Checks the row builder's hash and merge joins against its nested loops, whose sorted rows serve
// as the reference, and against lists written out by hand. FillRandom fills L and R, and Join runs
// one condition with the unwanted join methods switched off and reports the method the builder
// took. A builder may fall back to another method and still give the right rows, so the method is
// checked beside the rows. Join reads L and R as they stand, so a test must open and fill them
// first. Other tests look at the plan lines, the size limits and the memory of the hash join.
class HashJoinTest : public RowBuilderFixture {
  protected:
    // l(k, s, v) and r(k, s, w) of random rows: keys 0..5 or NULL, texts that differ in case and trailing
    // blanks or are NULL; r gets an index on k so that the nested loops read it by key. A second call
    // refills the same tables.
    void FillRandom(unsigned aSeed, int aLeftRows, int aRightRows) {
        // mt19937 gives the same numbers for a seed on every platform, and % keeps them so, which
        // a standard distribution would not promise. A failing seed can be run again with the same
        // rows.
        std::mt19937 random(aSeed);
        const char16_t* texts[] = {u"ab", u"AB", u"ab ", u"b", u"b"};
        const auto fill = [&](std::unique_ptr<TkrSqlTableProxy>& aTable, std::u16string_view aName,
                              int aRows) {
            if (!aTable) {
                Create(aName, {{u"k", krtInt32}, {u"s", krtNullString, 6}, {u"n", krtInt32}});
                aTable = Open(aName, somWriteExclusive);
            }
            aTable->Empty();
            for (int i = 0; i < aRows; ++i) {
                // % 7 gives 0..6 with 6 as NULL, % 6 gives 0..5 with 5 as NULL. Even 20 rows share
                // just seven possible keys, so equal keys must occur.
                const unsigned key = random() % 7, text = random() % 6;
                // n is the row number, so no two rows of a table print alike and a pair left out
                // or written twice shows in the comparison.
                Insert(*aTable, {key == 6 ? Variant::Null() : Variant(int(key)),
                                 text == 5 ? Variant::Null() : Variant(texts[text]), Variant(i)});
            }
        };
        // Must be read before the fills: the second one opens R, and the index would then never be
        // added.
        const bool first = !R;
        fill(L, u"l", aLeftRows);
        fill(R, u"r", aRightRows);
        if (first) R->AddIndex(u"R_K", idAll, false, {TkrIndexFieldDef(0, false, false, 0, 0, nbTop)}, u"");
        Tables = {L.get(), R.get()};
    }
    // The rows of one execution with the other join methods switched off, sorted, and how the sources
    // were joined.
    RowList Join(std::u16string_view aCondition, TkrSqlOuterJoinMode aMode, TkrSqlJoinMethod aWanted,
                 bool aUseIndex, TkrSqlJoinMethod& aMethod) {
        // The comparisons are about rows, not time: the session's deadline, set once for the whole test,
        // must not end a slow (sanitized) run halfway.
        krSetThreadDeadline(0, true);
        // A switch set to true forbids its method. Asking for jnNestedLoops sets both; asking for
        // jnHashJoin leaves the hash join and, as a fallback, the nested loops.
        SetJoinSwitch(u"$SQL$NO_HASH_JOIN", aWanted != jnHashJoin);
        SetJoinSwitch(u"$SQL$NO_MERGE_JOIN", aWanted != jnMergeJoin);
        CompiledCondition& compiled = Compile(aCondition);
        auto builder = Builder(compiled, {L.get(), R.get()});
        RowList rows = Execute(*builder, aMode, aUseIndex);
        aMethod = builder->JoinMethod();
        // The order of the rows may differ between methods. Sorting removes that difference but
        // keeps duplicates, so a surplus row still fails the comparison.
        std::sort(rows.begin(), rows.end());
        return rows;
    }
    std::unique_ptr<TkrSqlTableProxy> L, R;
};

TEST_F(HashJoinTest, GivesTheRowsOfTheNestedLoops) {
    // A plain key, two keys with the sides of the first swapped, a key with conditions that read
    // one table each, and a text key where case and trailing blanks matter.
    const std::u16string_view conditions[] = {
        u"l.k = r.k",
        u"r.k = l.k AND l.s = r.s",
        u"l.k = r.k AND r.n > 3 AND l.n <> 2",
        u"l.s = r.s",
    };
    const TkrSqlOuterJoinMode modes[] = {jmNone, jmLeft, jmRight, jmFull};
    for (unsigned seed : {1u, 2u, 3u}) {
        FillRandom(seed, 40 + int(seed) * 7, 30);
        for (std::u16string_view condition : conditions)
            for (TkrSqlOuterJoinMode mode : modes) {
                SCOPED_TRACE(os::Utf16ToUtf8(condition) + " mode " + std::to_string(mode) + " seed " +
                             std::to_string(seed));
                TkrSqlJoinMethod method = jnNestedLoops;
                const RowList nested = Join(condition, mode, jnNestedLoops, true, method);
                // Join overwrites method, so it is checked right after its call and in a statement
                // of its own.
                EXPECT_EQ(method, jnNestedLoops);
                EXPECT_EQ(Join(condition, mode, jnHashJoin, true, method), nested) << "hashed";
                EXPECT_EQ(method, jnHashJoin);
                EXPECT_EQ(Join(condition, mode, jnMergeJoin, true, method), nested) << "merged";
                // With the hash join off, the three outer modes fall back to the nested loops, so
                // for them this round compares the nested loops with themselves.
                EXPECT_EQ(method, mode == jmNone ? jnMergeJoin : jnNestedLoops) << "only inner joins merge";
                EXPECT_EQ(Join(condition, mode, jnHashJoin, false, method), nested) << "scans only";
                // Without the use of indexes the builder stays with the nested loops, although the
                // hash join is switched on.
                EXPECT_EQ(method, jnNestedLoops);
            }
    }
}

TEST_F(HashJoinTest, PadsNullKeysOfThePreservedSideAndWritesEveryDuplicate) {
    Create(u"l", {{u"k", krtInt32}, {u"v", krtInt32}});
    Create(u"r", {{u"k", krtInt32}, {u"w", krtInt32}});
    L = Open(u"l", somWriteExclusive);
    R = Open(u"r", somWriteExclusive);
    for (auto [k, v] : {std::pair{1, 10}, {1, 11}, {1, 12}, {2, 20}}) Insert(*L, {Variant(k), Variant(v)});
    Insert(*R, {Variant(1), Variant(100)});
    Insert(*R, {Variant::Null(), Variant(101)});
    Insert(*R, {Variant(3), Variant(103)});
    Tables = {L.get(), R.get()};
    TkrSqlJoinMethod method = jnNestedLoops;
    // Key 1 pairs three rows of l with one of r; the NULL key and key 3 find no partner and appear
    // once, with l padded. The list must be in character order, where digits come before '<'.
    EXPECT_EQ(Join(u"l.k = r.k", jmRight, jnHashJoin, true, method),
              (RowList{"1,10|1,100", "1,11|1,100", "1,12|1,100", "<null>,<null>|3,103",
                       "<null>,<null>|<null>,101"}));
    EXPECT_EQ(method, jnHashJoin);
    EXPECT_EQ(Join(u"l.k = r.k", jmLeft, jnHashJoin, true, method),
              (RowList{"1,10|1,100", "1,11|1,100", "1,12|1,100", "2,20|<null>,<null>"}));
    // Rows 10 and 12 find key 1 in r but fail l.v = 11, so they come out padded, where an inner
    // join would drop them.
    EXPECT_EQ(Join(u"l.k = r.k AND l.v = 11", jmLeft, jnHashJoin, true, method),
              (RowList{"1,10|<null>,<null>", "1,11|1,100", "1,12|<null>,<null>", "2,20|<null>,<null>"}))
        << "a condition on the preserved side decides the match, not the row";
    EXPECT_EQ(method, jnHashJoin);
}

TEST_F(HashJoinTest, GatesAndPlanLines) {
    FillPQ(6, 2);
    // The conditions fail through a missing equality, an OR, an expression in place of a column,
    // and a second factor that reads both tables. Extra factors that read one table are accepted,
    // as the third condition of GivesTheRowsOfTheNestedLoops shows.
    struct Case {
        std::u16string_view Condition;
        std::u16string_view Line;
    } cases[] = {
        {u"dt.id < mt.id", u"is not a simple relation between"},
        {u"dt.id = mt.id OR dt.w = 1", u"More than one logical term in join condition"},
        {u"dt.id = mt.id + 0", u"is not a simple relation between"},
        {u"dt.id = mt.id AND dt.w + mt.v > 3", u"is not a simple relation between"},
    };
    for (const Case& c : cases) {
        CompiledCondition& compiled = Compile(c.Condition);
        compiled.Block->SetVerboseLogging(true);
        auto builder = Builder(compiled, {P.get(), Q.get()});
        Execute(*builder);
        // This test has set no switch so far, so the merge join is turned down by these conditions
        // as well.
        EXPECT_EQ(builder->JoinMethod(), jnNestedLoops) << os::Utf16ToUtf8(c.Condition);
        EXPECT_TRUE(Logged(compiled, c.Line)) << os::Utf16ToUtf8(c.Condition);
        EXPECT_TRUE(Logged(compiled, u"Hash join deemed unsuitable"));
    }
    SetJoinSwitch(u"$SQL$NO_HASH_JOIN", true);
    CompiledCondition& disabled = Compile(u"dt.id = mt.id");
    auto builder = Builder(disabled, {P.get(), Q.get()});
    Execute(*builder);
    EXPECT_NE(builder->JoinMethod(), jnHashJoin);
    EXPECT_TRUE(Logged(disabled, u"Hashjoin disabled: $SQL$NO_HASH_JOIN = true"));

    SetJoinSwitch(u"$SQL$NO_HASH_JOIN", false);
    CompiledCondition& hashed = Compile(u"dt.id = mt.id");
    builder = Builder(hashed, {P.get(), Q.get()});
    // Read inside the handler, because the memory is given back by the time Execute returns, while
    // the builder still lives. If no row came, the value would stay 0 and the check would fail.
    int64_t heldDuringTheJoin = 0;
    int32_t read = 0;
    builder->Execute(
        true,
        [&](void*) {
            heldDuringTheJoin = TkrSqlRowBuilder::HashJoinMemoryInUse();
            return true;
        },
        jmNone, nullptr, read);
    EXPECT_EQ(builder->JoinMethod(), jnHashJoin);
    EXPECT_TRUE(Logged(hashed, u"Hash join. Driving (outer) table: "));
    EXPECT_GT(heldDuringTheJoin, 0) << "the join holds its memory of the process budget";
    EXPECT_EQ(TkrSqlRowBuilder::HashJoinMemoryInUse(), 0);
    EXPECT_EQ(read, 6 + 6) << "each table read once";
    // A handler that asks to stop gets no further row.
    for (bool hash : {true, false}) {
        SetJoinSwitch(u"$SQL$NO_HASH_JOIN", !hash);
        CompiledCondition& stopped = Compile(u"dt.id = mt.id");
        builder = Builder(stopped, {P.get(), Q.get()});
        int calls = 0;
        builder->Execute(
            true,
            [&](void*) {
                ++calls;
                return false;
            },
            jmNone, nullptr, read);
        EXPECT_EQ(builder->JoinMethod(), hash ? jnHashJoin : jnMergeJoin);
        EXPECT_EQ(calls, 1);
    }
}

TEST_F(HashJoinTest, TheResultOfAJoinedTableDrives) {
    FillRandom(7, 60, 20);
    for (bool joinResult : {false, true}) {
        CompiledCondition& compiled = Compile(u"l.k = r.k");
        auto builder = Builder(compiled, {L.get(), R.get()});
        // Item 0 is l with 60 rows against 20 in r, so by size r would drive. The builder is new
        // in each round, so the mark does not carry over.
        builder->Sources().Item(0)->SetJoinResult(joinResult);
        Execute(*builder);
        EXPECT_EQ(builder->JoinMethod(), jnHashJoin);
        EXPECT_TRUE(
            Logged(compiled, joinResult ? u"Driving (outer) table: \"l\"" : u"Driving (outer) table: \"r\""))
            << "the smaller table drives unless the other is a join result";
    }
}

TEST_F(HashJoinTest, MergeJoinWritesEveryPairOfEqualGroupsOnce) {
    Create(u"l", {{u"k", krtInt32}, {u"v", krtInt32}});
    Create(u"r", {{u"k", krtInt32}, {u"w", krtNullString, 4}});
    L = Open(u"l", somWriteExclusive);
    R = Open(u"r", somWriteExclusive);
    // The keys are inserted out of order, so a merge cannot lean on the order of insertion. Keys 1
    // and 2 here and 0 in r have no partner.
    for (auto [k, v] : {std::pair{3, 1}, {1, 2}, {3, 3}, {3, 4}, {2, 5}})
        Insert(*L, {Variant(k), Variant(v)});
    Insert(*L, {Variant::Null(), Variant(6)});
    for (int k : {3, 0, 3}) Insert(*R, {Variant(k), Variant(u"r")});
    Insert(*R, {Variant::Null(), Variant(u"n")});
    Tables = {L.get(), R.get()};
    TkrSqlJoinMethod method = jnNestedLoops;
    EXPECT_EQ(Join(u"l.k = r.k", jmNone, jnMergeJoin, true, method),
              (RowList{"3,1|3,r", "3,1|3,r", "3,3|3,r", "3,3|3,r", "3,4|3,r", "3,4|3,r"}))
        << "3 equal keys against 2 give 6 rows; NULL keys none";
    EXPECT_EQ(method, jnMergeJoin);
    // Another pair of columns; then keys of different types, which are not merged.
    EXPECT_EQ(Join(u"l.v = r.k", jmNone, jnMergeJoin, true, method), (RowList{"3,3|3,r", "3,3|3,r"}));
    EXPECT_EQ(method, jnMergeJoin);
    // k is 16 bits wide here and 32 in l. The values still compare equal, so the three rows of l
    // with key 3 are found, but by the nested loops.
    Create(u"s", {{u"k", krtInt16}});
    std::unique_ptr<TkrSqlTableProxy> s = Open(u"s", somWriteExclusive);
    Insert(*s, {Variant(3)});
    Tables.push_back(s.get());
    CompiledCondition& sizes = Compile(u"l.k = s.k");
    sizes.Block->SetVerboseLogging(true);
    SetJoinSwitch(u"$SQL$NO_HASH_JOIN", true);
    SetJoinSwitch(u"$SQL$NO_MERGE_JOIN", false);
    auto builder = Builder(sizes, {L.get(), s.get()});
    EXPECT_EQ(Execute(*builder).size(), 3u);
    EXPECT_EQ(builder->JoinMethod(), jnNestedLoops);
    EXPECT_TRUE(Logged(sizes, u"Join field types are no exact match. Can't use merge join"));
}

TEST(HashJoinSizes, EstimatesAndBucketCounts) {
    // The limits are tried at the last accepted and the first refused value. The ratio fits
    // whole-number division: 10009 / 10 = 1000 passes, 10010 / 10 = 1001 does not. An empty driver
    // table gets the ratio refusal too.
    struct Case {
        uint32_t Driver, Second;
        std::u16string_view Refusal;
    } cases[] = {
        {1000001, 1000001, u""},
        {1000002, 1000002, u"Driver table too small or too large for hash join"},
        {1000001, 2000001, u""},
        {1000001, 2000002, u"Secondary table too small or too large for hash join"},
        {10, 10009, u""},
        {10, 10010, u"Driver/secondary table ratio too high for hash join"},
        {0, 0, u"Driver/secondary table ratio too high for hash join"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(TkrSqlRowBuilder::HashJoinSizeRefusal(c.Driver, c.Second), c.Refusal)
            << c.Driver << " " << c.Second;
    // The counts run from 1021 to 65479, however few or many the records. 2^40 needs the 64-bit
    // parameter: cut to 32 bits it would be 0 and give 1021.
    const std::pair<uint64_t, uint32_t> buckets[] = {
        {0, 1021}, {1500, 1021}, {4093, 4093}, {16380, 4093}, {70000, 65479}, {uint64_t(1) << 40, 65479}};
    for (auto [records, count] : buckets)
        EXPECT_EQ(TkrSqlRowBuilder::HashJoinBucketCount(records), count) << records;
}

// The free memory is asked of the system once per execution for joins that need little of it; a join of
// another execution asks again, and is refused when nothing is free by then.
TEST_F(HashJoinTest, SmallJoinsOfOneExecutionShareAReadingOfTheFreeMemory) {
    static int asked = 0;
    static uint64_t physical = 8ull << 30;
    // The source is not tied to this test, so the earlier one is kept and put back at the end;
    // later tests would otherwise get the readings made up here.
    const TkrCacheMemoryStatusSource previous =
        TkrBufferManager::SetMemoryStatusSource([](TkrCacheMemoryStatus& aStatus) {
            ++asked;
            aStatus.TotalPhysical = aStatus.AvailablePhysical = physical;
            aStatus.TotalVirtual = aStatus.AvailableVirtual = 1ull << 46;
            return true;
        });
    FillRandom(5, 30, 30);
    // Makes its own builder so that the context, which stands for one execution, can be chosen.
    // Returns whether the hash join was taken.
    const auto hashed = [&](TkrSqlContext& aContext) {
        SetJoinSwitch(u"$SQL$NO_MERGE_JOIN", true);
        CompiledCondition& compiled = Compile(u"l.k = r.k");
        TkrSqlRowBuilder builder(&aContext, Proxy.get(), compiled.Block.get(), &compiled.Cond());
        builder.Sources().Add(L.get());
        builder.Sources().Add(R.get());
        int32_t read = 0;
        builder.Execute(
            true, [](void*) { return true; }, jmNone, nullptr, read);
        return builder.JoinMethod() == jnHashJoin;
    };
    EXPECT_TRUE(hashed(Context));
    EXPECT_TRUE(hashed(Context));
    EXPECT_EQ(asked, 1);
    // From here a fresh reading finds nothing free, so the next success shows that the stored one
    // was used.
    physical = 0;
    EXPECT_TRUE(hashed(Context)) << "the reading of this execution";
    TkrSqlContext next(Proxy.get(), 0, nullptr);
    next.DefineLocals({});
    // SetJoinSwitch takes no context, so the merge join is switched off in this one directly.
    next.SetValue(u"$SQL$NO_MERGE_JOIN", Variant(1), nullptr);
    EXPECT_FALSE(hashed(next)) << "a new execution reads again and finds nothing free";
    EXPECT_EQ(asked, 2);
    TkrBufferManager::SetMemoryStatusSource(previous);
}

}  // namespace
}  // namespace kr
