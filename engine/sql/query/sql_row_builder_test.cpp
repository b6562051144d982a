// The row builder over real tables: the access path it chooses, the plan it logs and the rows it makes.
#include "engine/sql/query/sql_row_builder.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "engine/dictionary/key_descriptors.h"
#include "engine/sql/query/query_test_support.h"

namespace kr {
namespace {

using os::Variant;
using namespace kr::test_sql;
using namespace kr::test_query;

class RowBuilderTest : public RowBuilderFixture {
  protected:
    // These tests are about the optimizer and the nested loops, which a two-table join reaches only with
    // the hash and merge joins switched off; those have tests of their own.
    RowBuilderTest() {
        SetJoinSwitch(u"$SQL$NO_HASH_JOIN", true);
        SetJoinSwitch(u"$SQL$NO_MERGE_JOIN", true);
    }
    // Each condition gives the same rows through the plan with keys as through scans.
    void ExpectRowsOfScans(std::initializer_list<const char16_t*> aConditions,
                           const std::vector<TkrSqlTableProxy*>& aSources) {
        for (const char16_t* condition : aConditions) {
            SCOPED_TRACE(os::Utf16ToUtf8(condition));
            CompiledCondition& compiled = Compile(condition);
            auto keyed = Builder(compiled, aSources);
            auto scanned = Builder(compiled, aSources);
            std::vector<std::string> keyedRows = Execute(*keyed),
                                     scannedRows = Execute(*scanned, jmNone, false);
            std::sort(keyedRows.begin(), keyedRows.end());
            std::sort(scannedRows.begin(), scannedRows.end());
            EXPECT_FALSE(scannedRows.empty());
            EXPECT_EQ(keyedRows, scannedRows);
            EXPECT_FALSE(scanned->WasOptimized());
        }
    }
};

TEST_F(RowBuilderTest, JoinReadsTheInnerTableThroughItsKey) {
    FillPQ(4, 2);
    CompiledCondition& compiled = Compile(u"dt.id = mt.id AND mt.v > 10");
    compiled.Block->SetVerboseLogging(true);
    auto builder = Builder(compiled, {P.get(), Q.get()});
    EXPECT_EQ(Execute(*builder), (std::vector<std::string>{"2,20|2,0", "2,20|2,1", "4,40|4,0", "4,40|4,1"}));
    for (const char16_t* line :
         {u"Scanning for indexed relations", u"Relation term 1 of 1 : ", u"Looking for relations on dt",
          u"Ordered list so far(inner to outer): TRUE", u"Number of columns in relation: 1",
          u"Ordered list (inner to outer) after single-solution relations: TRUE", u"Was optimized"})
        EXPECT_TRUE(Logged(compiled, line)) << os::Utf16ToUtf8(line);
    TkrSqlRowRangeList& ordered = builder->OrderedSources(0);
    ASSERT_EQ(ordered.Count(), 2);
    EXPECT_EQ(ordered.Item(0)->Table(), Q.get()) << "the keyed table is the inner loop";
    ASSERT_NE(ordered.Item(0)->KeyRelation(), nullptr);
    EXPECT_EQ(ordered.Item(0)->KeyRelation()->FIndexName, u"Q_ID");
    EXPECT_EQ(ordered.Item(1)->KeyRelation(), nullptr);
    EXPECT_TRUE(builder->WasOptimized());
    EXPECT_TRUE(Logged(compiled, u"Using access path:"));
    EXPECT_TRUE(Logged(compiled, u"Table:mt (Estimated records: 4)"));
    EXPECT_TRUE(Logged(compiled, u"Index name:Q_ID"));
    EXPECT_EQ(builder->RecordsRead(), 8) << "mt's 4 records, dt's 4 under mt 2 and mt 4";
}

TEST_F(RowBuilderTest, SourcesKeepTheKeyRelationsOfThePlan) {
    FillPQ(4, 2);
    CompiledCondition& compiled = Compile(u"dt.id = mt.id OR dt.w = mt.v");
    auto builder = Builder(compiled, {P.get(), Q.get()});
    Execute(*builder);
    ASSERT_TRUE(builder->WasOptimized());
    // Both terms read mt (through automatic join indexes) inside dt: the second term's relation wins.
    for (int32_t term = 0; term < 2; ++term) {
        ASSERT_EQ(builder->OrderedSources(term).Item(0)->Table(), P.get());
        ASSERT_NE(builder->OrderedSources(term).Item(0)->KeyRelation(), nullptr);
    }
    EXPECT_EQ(builder->Sources().Item(0)->KeyRelationRef(),
              builder->OrderedSources(1).Item(0)->KeyRelation());
    EXPECT_EQ(builder->Sources().Item(1)->KeyRelationRef(), nullptr) << "the outermost source has none";
}

TEST_F(RowBuilderTest, OrTermsProduceEachCombinationOnce) {
    FillPQ(4, 1);
    CompiledCondition& compiled = Compile(u"mt.id = 2 OR mt.v = 20 OR mt.v >= 40");
    auto builder = Builder(compiled, {P.get()});
    EXPECT_EQ(Execute(*builder), (std::vector<std::string>{"2,20", "4,40"}));
    // Each term read through the index by a list of its own: their rows are stamped apart all the same.
    CompiledCondition& keyed = Compile(u"dt.id = 2 OR dt.id = 4");
    auto byKey = Builder(keyed, {Q.get()});
    EXPECT_EQ(Execute(*byKey), (std::vector<std::string>{"2,0", "4,0"}));
    EXPECT_TRUE(byKey->WasOptimized());
}

TEST_F(RowBuilderTest, OfEquivalentIndexesTheLaterWins) {
    Create(u"t2", {{u"a", krtInt32}, {u"b", krtInt32}});
    T = Open(u"t2", somWriteExclusive);
    for (const char16_t* name : {u"I_1", u"I_2"})
        T->AddIndex(name, idAll, false, {TkrIndexFieldDef(0, false, false, 0, 0, nbTop)}, u"");
    for (int i = 0; i < 5; ++i) Insert(*T, {Variant(i), Variant(i * 2)});
    Tables = {T.get()};
    CompiledCondition& compiled = Compile(u"t2.a = 3");
    auto builder = Builder(compiled, {T.get()});
    EXPECT_EQ(Execute(*builder), (std::vector<std::string>{"3,6"}));
    ASSERT_NE(builder->OrderedSources(0).Item(0)->KeyRelation(), nullptr);
    EXPECT_EQ(builder->OrderedSources(0).Item(0)->KeyRelation()->FIndexName, u"I_2");
    EXPECT_EQ(builder->RecordsRead(), 1);
}

TEST_F(RowBuilderTest, PreservedSideOfAnOuterJoinIsNeverKeyed) {
    FillPQ(3, 1);
    CompiledCondition& compiled = Compile(u"dt.id = mt.id");
    auto builder = Builder(compiled, {P.get(), Q.get()});
    EXPECT_EQ(Execute(*builder, jmLeft),
              (std::vector<std::string>{"1,10|<null>,<null>", "2,20|2,0", "3,30|<null>,<null>"}));
    EXPECT_EQ(builder->OrderedSources(0).Item(1)->Table(), P.get());
    EXPECT_EQ(builder->OrderedSources(0).Item(1)->KeyRelation(), nullptr);
}

TEST_F(RowBuilderTest, TableWithoutIndexesIsScanned) {
    FillPQ(3, 1);
    CompiledCondition& compiled = Compile(u"mt.id = 2");
    auto builder = Builder(compiled, {P.get()});
    EXPECT_EQ(Execute(*builder), (std::vector<std::string>{"2,20"}));
    EXPECT_FALSE(builder->WasOptimized());
    EXPECT_EQ(builder->RecordsRead(), 3);
    EXPECT_TRUE(Logged(compiled, u"no relation"));
}

TEST_F(RowBuilderTest, OuterJoinsKeepThePreservedRowsOnce) {
    FillPQ(3, 1);
    Insert(*Q, {Variant(9), Variant(0)});
    CompiledCondition& compiled = Compile(u"dt.id = mt.id");
    struct Case {
        TkrSqlOuterJoinMode Mode;
        bool UseIndex;
        std::vector<std::string> Rows;
    } cases[] = {
        {jmLeft, true, {"1,10|<null>,<null>", "2,20|2,0", "3,30|<null>,<null>"}},
        {jmLeft, false, {"2,20|2,0", "1,10|<null>,<null>", "3,30|<null>,<null>"}},
        {jmRight, false, {"2,20|2,0", "<null>,<null>|9,0"}},
        // A full join never reads through a key: both sides are padded after the loop.
        {jmFull, true, {"2,20|2,0", "1,10|<null>,<null>", "3,30|<null>,<null>", "<null>,<null>|9,0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.Mode) + (c.UseIndex ? " keyed" : " scanned"));
        auto builder = Builder(compiled, {P.get(), Q.get()});
        EXPECT_EQ(Execute(*builder, c.Mode, c.UseIndex), c.Rows);
    }
}

TEST_F(RowBuilderTest, TargetRowsAfterTheStartUpToTheLimit) {
    FillPQ(6, 0);
    Create(u"res", {{u"id", krtInt32}, {u"one", krtInt32}});
    auto target = Open(u"res", somWriteExclusive);
    CompiledCondition& compiled = Compile(u"mt.v > 10");
    struct Case {
        int64_t Limit, Start;
        std::vector<std::string> Rows;
        int64_t Written;
    } cases[] = {
        {2, 1, {"3,1", "4,1"}, 3},  // row 2 is counted, not written
        {-1, 0, {"2,1", "3,1", "4,1", "5,1", "6,1"}, 5},
        {0, 0, {}, 0},  // the loop stops after its first record, which does not qualify
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Limit);
        target->Empty();
        auto builder = Builder(compiled, {P.get()});
        builder->TargetTable = target.get();
        builder->AddColumnField(P->FieldC(0), target->FieldC(0));
        builder->AddColumnExpression(nullptr, target->FieldC(1));
        builder->Limit = c.Limit;
        builder->LimitStart = c.Start;
        int32_t read = 0;
        builder->Execute(true, nullptr, jmNone, nullptr, read);
        std::vector<std::string> rows = Rows(*target);
        std::sort(rows.begin(), rows.end());
        EXPECT_EQ(rows, c.Rows);
        EXPECT_EQ(builder->RecordsWritten(), c.Written);
    }
    for (const char16_t* line : {u"Processing row build on behalf of", u"Participating tables:", u"mt, ",
                                 u"Hash join deemed unsuitable", u"Merge join deemed unsuitable",
                                 u"Using standard join", u"Rows written: 3", u"Elapsed in rowbuilder:"})
        EXPECT_TRUE(Logged(compiled, line)) << os::Utf16ToUtf8(line);
}

TEST_F(RowBuilderTest, ScanReadsInTheRequestedOrderThroughAMatchingIndex) {
    FillT();
    class Scope : public TkrSqlOrderByScope {
      public:
        int32_t FindColumn(std::u16string_view aName, bool) override {
            return SameTextAscii(aName, u"c") ? 0 : -1;
        }
    } scope;
    // No condition: the builder's own loop reads the table through the index of the order, backwards.
    CompiledCondition& compiled = Compile(u"t.c > 10");
    auto builder = std::make_unique<TkrSqlRowBuilder>(&Context, Proxy.get(), compiled.Block.get(), nullptr);
    builder->Sources().Add(T.get());
    auto order = TkrIndexDescriptor::CreateStandalone(0, u"OrderBy", 0);
    static_cast<TkrCompKeyDescriptor&>(order->KeyDescriptor()).Add(0).SetAscend(false);
    builder->SetOrderByDescriptor(std::move(order));
    builder->OrderByScope = &scope;
    EXPECT_EQ(Execute(*builder), (std::vector<std::string>{"1,9,250,abd", "5,2,50,abc", "5,1,40,a",
                                                           "3,1,30,zz", "1,6,20,abc", "1,5,10,abb"}));
    EXPECT_EQ(T->CurrentIndexName(), u"I_C");
    EXPECT_EQ(builder->SortedState(), ssOrdered);
}

TEST_F(RowBuilderTest, KeyedPlansGiveTheRowsOfScans) {
    FillPQ(8, 2);
    Insert(*Q, {Variant(3), Variant(7)});
    ExpectRowsOfScans(
        {
            u"dt.id = mt.id",
            u"dt.id = mt.id AND mt.v >= 30 AND dt.w < 7",
            u"dt.id = mt.id OR dt.w = 7",
            u"dt.id IN (2, 3, 3) AND mt.id = dt.id",
            u"dt.id > mt.id AND mt.id = 6",
        },
        {P.get(), Q.get()});
}

// A closed interval of integers on the key is not tested again per record; what it leaves out (NULL
// keys, bounds that are no key values, other factors, other OR terms) still is.
TEST_F(RowBuilderTest, KeyRangesGiveTheRowsOfScans) {
    FillPQ(8, 2);
    Insert(*Q, {Variant(3), Variant(7)});
    Insert(*Q, {Variant(), Variant(1)});
    ExpectRowsOfScans(
        {
            u"dt.id >= 3 AND dt.id < 7",
            u"NOT (dt.id < 3) AND dt.id <= 6",
            u"dt.id > 2 AND dt.id < 7 AND dt.w = 1",
            u"dt.id >= 3 AND dt.id <= 6.5",
            u"dt.id >= 4 AND dt.id <= 4",
            u"(dt.id >= 2 AND dt.id < 5) OR (dt.id >= 4 AND dt.id < 9)",
            u"dt.id < 7 AND dt.id >= -3000000000",
            u"dt.id < 5",
        },
        {Q.get()});
}

TEST_F(RowBuilderTest, SmallerTableDrivesUnlessItIsTemporary) {
    FillPQ(30, 1);
    P->AddIndex(u"P_ID", idAll, false, {TkrIndexFieldDef(0, false, false, 0, 0, nbTop)}, u"");
    CompiledCondition& compiled = Compile(u"dt.id = mt.id");
    compiled.Block->SetVerboseLogging(true);
    for (bool temporary : {false, true}) {
        SCOPED_TRACE(temporary);
        Q->SetIsTemp(temporary);
        auto builder = Builder(compiled, {P.get(), Q.get()});
        EXPECT_EQ(Execute(*builder).size(), 15u);
        TkrSqlRowRangeList& ordered = builder->OrderedSources(0);
        ASSERT_EQ(ordered.Count(), 2);
        // dt (15 records) drives; as a temporary table it is read through its key instead.
        EXPECT_EQ(ordered.Item(0)->Table(), temporary ? Q.get() : P.get());
        EXPECT_NE(ordered.Item(0)->KeyRelation(), nullptr);
    }
    Q->SetIsTemp(false);
    EXPECT_TRUE(Logged(compiled, u"mt chosen based on the other being a temp"));
    EXPECT_TRUE(Logged(compiled, u"Picked table \"dt\" as the better table to iterate over first"));
}

TEST(JoinIndexSuggestionTest, PairsForFewColumnsSinglesForMany) {
    const std::vector<std::u16string> all{u"a", u"b", u"c", u"d", u"e", u"f", u"g"};
    const size_t expected[] = {0, 1, 2, 6, 4, 5, 6, 6};
    for (size_t n = 0; n <= all.size(); ++n) {
        const auto indexes =
            TkrSqlRowBuilder::SuggestedJoinIndexes(std::vector<std::u16string>(all.begin(), all.begin() + n));
        EXPECT_EQ(indexes.size(), expected[n]) << n;
        for (const auto& index : indexes) EXPECT_EQ(index.size(), n == 1 || n >= 4 ? 1u : 2u);
    }
    EXPECT_EQ(TkrSqlRowBuilder::SuggestedJoinIndexes({u"a", u"b"}),
              (std::vector<std::vector<std::u16string>>{{u"a", u"b"}, {u"b", u"a"}}));
}

TEST_F(RowBuilderTest, AutomaticJoinIndexesLastOneExecution) {
    Create(u"mt", {{u"id", krtInt32}, {u"v", krtInt32}});
    Create(u"dt", {{u"id", krtInt32}, {u"w", krtInt32}});
    P = Open(u"mt");
    Q = Open(u"dt", somWriteExclusive);
    for (int i = 1; i <= 6; ++i) {
        Insert(*P, {Variant(i), Variant(i * 10)});
        if (i % 3 == 0) Insert(*Q, {Variant(i), Variant(i)});
    }
    Tables = {P.get(), Q.get()};
    // Two columns of dt compared with =: the indexes (w, id) and (id, w); mt, the larger table, whose
    // one column is compared with dt's only, drives and gets none.
    CompiledCondition& compiled = Compile(u"dt.id = mt.id AND dt.w = mt.v / 10");
    // A temporary table gets the indexes itself, any other table transient index tables.
    for (bool temporary : {false, true}) {
        SCOPED_TRACE(temporary);
        Q->SetIsTemp(temporary);
        auto builder = Builder(compiled, {P.get(), Q.get()});
        bool indexSeen = false;
        std::vector<std::string> rows;
        int32_t read = 0;
        builder->Execute(
            true,
            [&](void*) {
                indexSeen =
                    indexSeen ||
                    (Q->IndexExists(u"$AUTO_JOIN_INDEX#1") && Q->IndexExists(u"$AUTO_JOIN_INDEX#2") &&
                     !Q->IndexExists(u"$AUTO_JOIN_INDEX#3") && !P->IndexExists(u"$AUTO_JOIN_INDEX#1"));
                rows.push_back(Row(*P) + "|" + Row(*Q));
                return true;
            },
            jmNone, nullptr, read);
        EXPECT_EQ(rows, (std::vector<std::string>{"3,30|3,3", "6,60|6,6"}));
        EXPECT_TRUE(indexSeen);
        EXPECT_TRUE(builder->WasOptimized());
        for (TkrSqlTableProxy* table : {P.get(), Q.get()}) {
            EXPECT_FALSE(table->IndexExists(u"$AUTO_JOIN_INDEX#1")) << "no join index outlives its execution";
            EXPECT_FALSE(table->HasExternalIndices());
        }
        EXPECT_EQ(TkrSqlRowBuilder::NewJoinIndexName(*Q), u"$AUTO_JOIN_INDEX#1");
    }
    Q->SetIsTemp(false);
}

// A join of tables without indexes on one column each: the smaller table gets an index on its column
// and the larger drives, read once; a fixed value compared with the larger's column could key it as the
// driver, so then both get indexes.
TEST_F(RowBuilderTest, ALoneJoinColumnGetsAnIndexOnTheTableThatDoesNotDrive) {
    Create(u"mt", {{u"id", krtInt32}, {u"v", krtInt32}});
    Create(u"dt", {{u"id", krtInt32}, {u"w", krtInt32}});
    P = Open(u"mt");
    Q = Open(u"dt");
    for (int i = 1; i <= 8; ++i) {
        Insert(*P, {Variant(i), Variant(i * 10)});
        if (i % 2 == 0) Insert(*Q, {Variant(i), Variant(i)});
    }
    Tables = {P.get(), Q.get()};
    struct Case {
        std::u16string_view Condition;
        bool DriverIndexed;
        std::vector<std::string> Rows;
    } cases[] = {
        {u"dt.id = mt.id", false, {"2,20|2,2", "4,40|4,4", "6,60|6,6", "8,80|8,8"}},
        {u"mt.id = dt.id AND mt.v = 40", true, {"4,40|4,4"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(os::Utf16ToUtf8(c.Condition));
        CompiledCondition& compiled = Compile(c.Condition);
        auto builder = Builder(compiled, {P.get(), Q.get()});
        bool smallIndexed = false, largeIndexed = false;
        std::vector<std::string> rows;
        int32_t read = 0;
        builder->Execute(
            true,
            [&](void*) {
                smallIndexed = smallIndexed || Q->IndexExists(u"$AUTO_JOIN_INDEX#1");
                largeIndexed = largeIndexed || P->IndexExists(u"$AUTO_JOIN_INDEX#1");
                rows.push_back(Row(*P) + "|" + Row(*Q));
                return true;
            },
            jmNone, nullptr, read);
        std::sort(rows.begin(), rows.end());
        EXPECT_EQ(rows, c.Rows);
        EXPECT_TRUE(builder->WasOptimized());
        EXPECT_TRUE(smallIndexed);
        EXPECT_EQ(largeIndexed, c.DriverIndexed);
        EXPECT_FALSE(P->HasExternalIndices());
        EXPECT_FALSE(Q->HasExternalIndices());
    }
}

class KeptPlanBuilderTest : public RowBuilderTest {
  protected:
    // The builder over the condition without plan lines (a logged plan is made at every run).
    std::unique_ptr<TkrSqlRowBuilder> Unlogged(CompiledCondition& aCondition,
                                               const std::vector<TkrSqlTableProxy*>& aSources) {
        auto builder = Builder(aCondition, aSources);
        aCondition.Block->SetLogging(false);
        return builder;
    }
    // One more run of the builder, as its query node starts one; the rows sorted.
    std::vector<std::string> Again(TkrSqlRowBuilder& aBuilder, bool aUseIndex = true,
                                   TkrSqlOuterJoinMode aMode = jmNone) {
        aBuilder.NewRun(&Context);
        std::vector<std::string> rows = Execute(aBuilder, aMode, aUseIndex);
        std::sort(rows.begin(), rows.end());
        return rows;
    }
};

// The plan of the last run is taken again while the run's settings and the sources' indexes are the
// same; another setting or an index added or dropped makes a new plan, which reads the same rows.
TEST_F(KeptPlanBuilderTest, APlanIsTakenAgainOnlyWhileWhatItWasMadeFromStays) {
    FillPQ(8, 2);
    CompiledCondition& compiled = Compile(u"dt.id = mt.id AND mt.v >= 30");
    auto builder = Unlogged(compiled, {P.get(), Q.get()});
    const std::vector<std::string> rows = Again(*builder);
    EXPECT_EQ(rows.size(), 6u);
    EXPECT_FALSE(builder->ReusedPlan());
    EXPECT_EQ(Again(*builder), rows);
    EXPECT_TRUE(builder->ReusedPlan());
    EXPECT_TRUE(builder->WasOptimized());
    EXPECT_EQ(builder->RecordsRead(), 8 + 6) << "counted for the run alone";

    EXPECT_EQ(Again(*builder, false), rows);
    EXPECT_FALSE(builder->ReusedPlan()) << "made for reading through keys";
    EXPECT_FALSE(builder->WasOptimized());
    EXPECT_EQ(Again(*builder, false), rows);
    EXPECT_TRUE(builder->ReusedPlan());
    EXPECT_EQ(Again(*builder), rows);
    EXPECT_FALSE(builder->ReusedPlan());

    Q->DeleteIndex(u"Q_ID");
    EXPECT_EQ(Again(*builder), rows);
    EXPECT_FALSE(builder->ReusedPlan());
    EXPECT_EQ(Again(*builder), rows);
    EXPECT_FALSE(builder->ReusedPlan()) << "its automatic join index lasted one run";
    Q->AddIndex(u"Q_ID", idAll, false, {TkrIndexFieldDef(0, false, false, 0, 0, nbTop)}, u"");
    EXPECT_EQ(Again(*builder), rows);
    EXPECT_FALSE(builder->ReusedPlan());
    EXPECT_TRUE(builder->WasOptimized());

    compiled.Block->SetLogging(true);
    EXPECT_EQ(Again(*builder), rows);
    EXPECT_FALSE(builder->ReusedPlan()) << "a logged run writes the lines of its plan";
    EXPECT_TRUE(Logged(compiled, u"Using access path:"));
}

// When both sources could be keyed, estimated record counts chose the driver: those change with the
// rows, so every run chooses again, and a new row can turn the order around.
TEST_F(KeptPlanBuilderTest, ADriverChosenByEstimatesIsChosenAtEveryRun) {
    FillPQ(30, 1);
    P->AddIndex(u"P_ID", idAll, false, {TkrIndexFieldDef(0, false, false, 0, 0, nbTop)}, u"");
    CompiledCondition& compiled = Compile(u"dt.id = mt.id");
    auto builder = Unlogged(compiled, {P.get(), Q.get()});
    EXPECT_EQ(Again(*builder).size(), 15u);
    EXPECT_EQ(builder->OrderedSources(0).Item(0)->Table(), P.get()) << "dt, the smaller, drives";
    for (int i = 0; i < 40; ++i) Insert(*Q, {Variant(2), Variant(100 + i)});
    EXPECT_EQ(Again(*builder).size(), 55u);
    EXPECT_FALSE(builder->ReusedPlan());
    EXPECT_EQ(builder->OrderedSources(0).Item(0)->Table(), Q.get()) << "now mt is the smaller";
}

}  // namespace
}  // namespace kr

namespace kr {
namespace {

// Join orders over five tables with assorted indexes: chains, stars, keys of two columns, ranges,
// IN lists, literals and OR terms. The orders were taken from the planner as it chose them when every
// source and every factor was weighed afresh in each round; the rows are those of scans.
class JoinOrderTest : public RowBuilderTest {
  protected:
    void SetUp() override {
        const auto one = [](uint16_t aField) { return TkrIndexFieldDef(aField, false, false, 0, 0, nbTop); };
        const char16_t* names[] = {u"ja", u"jb", u"jc", u"jd", u"je"};
        const int rows[] = {5, 3, 4, 6, 2};
        for (int t = 0; t < 5; ++t) {
            Create(names[t], {{u"id", krtInt32}, {u"x", krtInt32}, {u"y", krtInt32}});
            Owned.push_back(Open(names[t], somWriteExclusive));
            for (int r = 0; r < rows[t]; ++r)
                Insert(*Owned.back(), {Variant(r + 1), Variant((r * 3 + t) % 4), Variant((r + t) % 3)});
        }
        Owned[0]->AddIndex(u"A_ID", idNone, false, {one(0)}, u"");
        Owned[0]->AddIndex(u"A_XY", idAll, false, {one(1), one(2)}, u"");
        Owned[1]->AddIndex(u"B_X", idAll, false, {one(1)}, u"");
        Owned[3]->AddIndex(u"D_ID", idAll, false, {one(0)}, u"");
        Owned[3]->AddIndex(u"D_Y", idAll, false, {one(2)}, u"");
        Owned[4]->AddIndex(u"E_XY", idAll, false, {one(1), one(2)}, u"");
        Owned[4]->AddIndex(u"E_Y", idAll, false, {one(2)}, u"");
        Tables.clear();
        for (auto& table : Owned) Tables.push_back(table.get());
    }
    // Each term's sources, inner to outer: table, index and the segments' operators and arguments,
    // and the ordered source the first argument reads.
    static std::string Plan(TkrSqlRowBuilder& aBuilder, int32_t aTerms) {
        std::string text;
        for (int32_t term = 0; term < aTerms; ++term) {
            if (term > 0) text += " || ";
            TkrSqlRowRangeList& ordered = aBuilder.OrderedSources(term);
            for (int32_t i = 0; i < ordered.Count(); ++i) {
                const TkrSqlRowRange& source = *ordered.Item(i);
                text += (i == 0 ? "" : " ") + os::Utf16ToUtf8(krTableNameOf(*source.Table()));
                const TkrSqlKeyRelation* relation = source.KeyRelation();
                if (relation == nullptr) continue;
                text +=
                    "[" + os::Utf16ToUtf8(relation->FIndexName) + ":" + std::to_string(relation->FDepIndex);
                for (const auto& segment : relation->SegmentData) {
                    text += " " + os::Utf16ToUtf8(RelOpText(segment.RelationOperator)) +
                            os::Utf16ToUtf8(segment.ArgExpression->ToString());
                    if (segment.RelationOperatorB != roNone)
                        text += "," + os::Utf16ToUtf8(RelOpText(segment.RelationOperatorB)) +
                                os::Utf16ToUtf8(segment.ArgExpressionB->ToString());
                }
                text += "]";
            }
        }
        return text;
    }
    std::vector<std::unique_ptr<TkrSqlTableProxy>> Owned;
};

TEST_F(JoinOrderTest, OrdersStayAsChosen) {
    struct Case {
        const char16_t* Condition;
        int32_t Terms;
        const char* Plan;
    };
    const Case cases[] = {
        {u"ja.id = jb.x AND jb.id = jc.x AND jc.id = jd.id AND jd.y = je.y", 1,
         "ja[A_ID:-1 = jb.x] jb[$AUTO_JOIN_INDEX#1:-1 = jc.x] je[E_Y:-1 = jd.y] jd[D_ID:-1 = jc.id] jc"},
        {u"ja.id = jb.id AND ja.id = jc.id AND ja.id = jd.id AND ja.id = je.x", 1,
         "jd[D_ID:-1 = ja.id] jb[$AUTO_JOIN_INDEX#1:-1 = ja.id] je[E_XY:-1 = ja.id] ja[A_ID:-1 = jc.id] jc"},
        {u"ja.x = jb.x AND ja.y = je.y AND je.x = ja.x AND jd.id > jb.id AND jd.id < 4", 1,
         "jd[D_ID:0 > jb.id,< 4] jb[B_X:-1 = ja.x] ja[A_XY:-1 = je.x = je.y] je jc"},
        {u"ja.id = 2 AND jb.x = ja.x AND jd.y IN (1, 2) AND jd.id = jc.id", 1,
         "jc[$AUTO_JOIN_INDEX#1:-1 = jd.id] jd[D_Y:-1 IN 1,  2] jb[B_X:-1 = ja.x] ja[A_ID:-1 = 2] je"},
        {u"ja.id = jb.id OR jd.y = je.y AND je.x = 1", 2,
         "ja[A_ID:-1 = jb.id] je jd jc jb || jd[D_Y:-1 = je.y] je[E_XY:-1 = 1] jc jb ja"},
        {u"jb.x >= ja.x AND jb.x <= ja.y AND jc.id = jb.id AND je.x = jc.x AND je.y = jc.y", 1,
         "ja[A_XY:-1 <= jb.x] jb[$AUTO_JOIN_INDEX#1:-1 = jc.id] jc[$AUTO_JOIN_INDEX#3:-1 = je.x = je.y] je "
         "jd"},
        {u"ja.id = jb.id AND jb.id = jc.id AND jc.id = jd.id AND jd.id = je.id AND ja.id = jc.id AND "
         u"ja.id = jd.id AND jb.id = jd.id AND jb.id = je.id",
         1,
         "je[$AUTO_JOIN_INDEX#1:1 = jd.id] ja[A_ID:-1 = jb.id] jd[D_ID:-1 = jc.id] jb[$AUTO_JOIN_INDEX#1:-1 "
         "= jc.id] jc"},
        {u"jd.id = ja.x AND jd.y = jb.y AND je.y = jd.y AND je.x = jc.x AND ja.y = jc.y", 1,
         "ja[A_XY:-1 = jd.id = jc.y] jb[$AUTO_JOIN_INDEX#1:-1 = jd.y] jd[D_Y:-1 = je.y] je[E_XY:-1 = jc.x] "
         "jc"},
        // Arguments that are expressions of one or two sources, and qualifiers in another letter case.
        {u"JA.id = jb.x + 0 AND jb.id = JC.x AND jc.id = jd.id AND jd.y = je.y", 1,
         "ja[A_ID:-1 = jb.x +  0] jb[$AUTO_JOIN_INDEX#1:-1 = JC.x] je[E_Y:-1 = jd.y] jd[D_ID:-1 = jc.id] jc"},
        {u"jd.id = ja.x + jb.y AND ja.id = jb.x AND jc.y = jd.y AND je.x = jc.x", 1,
         "jd[D_ID:0 = ja.x +  jb.y] ja[A_ID:-1 = jb.x] je[E_XY:-1 = jc.x] jc jb"},
        {u"ja.id = jb.id AND jb.id = jc.id AND jc.id = jd.id AND jd.id = je.id AND je.x = ja.x * 1", 1,
         "je[E_XY:0 = ja.x *  1] ja[A_ID:-1 = jb.id] jb[$AUTO_JOIN_INDEX#1:-1 = jc.id] jd[D_ID:-1 = jc.id] "
         "jc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(os::Utf16ToUtf8(c.Condition));
        CompiledCondition& compiled = Compile(c.Condition);
        auto keyed = Builder(compiled, Tables);
        auto scanned = Builder(compiled, Tables);
        std::vector<std::string> keyedRows = Execute(*keyed), scannedRows = Execute(*scanned, jmNone, false);
        std::sort(keyedRows.begin(), keyedRows.end());
        std::sort(scannedRows.begin(), scannedRows.end());
        EXPECT_EQ(keyedRows, scannedRows);
        EXPECT_EQ(Plan(*keyed, c.Terms), c.Plan);
    }
}

}  // namespace
}  // namespace kr

namespace kr {
namespace {

// The nested loops weigh at each level the factors whose innermost source is there; the rows are those
// that the whole condition accepts, counted here over every combination of the rows.
TEST_F(JoinOrderTest, EachLevelWeighsItsOwnFactors) {
    struct RowOf {
        int Id, X, Y;
    };
    const auto rows = [](int aTable, int aCount) {
        std::vector<RowOf> out;
        for (int r = 0; r < aCount; ++r) out.push_back({r + 1, (r * 3 + aTable) % 4, (r + aTable) % 3});
        return out;
    };
    const auto text = [](const RowOf& aRow) {
        return std::to_string(aRow.Id) + "," + std::to_string(aRow.X) + "," + std::to_string(aRow.Y);
    };
    struct Case {
        const char16_t* Condition;
        bool (*Holds)(const RowOf& a, const RowOf& b, const RowOf& c);
    };
    const Case cases[] = {
        {u"ja.x = jb.x AND jb.y < jc.y AND ja.id > 2 AND jc.id <> jb.id",
         [](const RowOf& a, const RowOf& b, const RowOf& c) {
             return a.X == b.X && b.Y < c.Y && a.Id > 2 && c.Id != b.Id;
         }},
        {u"ja.id > 1 AND jb.y <> ja.y AND jc.x >= jb.x AND jc.y = ja.y",
         [](const RowOf& a, const RowOf& b, const RowOf& c) {
             return a.Id > 1 && b.Y != a.Y && c.X >= b.X && c.Y == a.Y;
         }},
        // Another term lets combinations through that the first one's outer factors turned down.
        {u"ja.x = jb.x AND jb.y < jc.y OR ja.id = 1 AND jc.id = 2",
         [](const RowOf& a, const RowOf& b, const RowOf& c) {
             return (a.X == b.X && b.Y < c.Y) || (a.Id == 1 && c.Id == 2);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(os::Utf16ToUtf8(c.Condition));
        std::vector<std::string> expected;
        for (const RowOf& a : rows(0, 5))
            for (const RowOf& b : rows(1, 3))
                for (const RowOf& r : rows(2, 4))
                    if (c.Holds(a, b, r)) expected.push_back(text(a) + "|" + text(b) + "|" + text(r));
        std::sort(expected.begin(), expected.end());
        ASSERT_FALSE(expected.empty());
        CompiledCondition& compiled = Compile(c.Condition);
        for (const bool useIndex : {true, false}) {
            auto builder = Builder(compiled, {Tables[0], Tables[1], Tables[2]});
            std::vector<std::string> got = Execute(*builder, jmNone, useIndex);
            std::sort(got.begin(), got.end());
            EXPECT_EQ(got, expected) << (useIndex ? "keyed" : "scanned");
        }
    }
}

}  // namespace
}  // namespace kr
