// A prepared query executed again and a correlated sub-query run for each outer row keep their row
// builder and its plan: every run still reads the rows its own values select.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>

#include "engine/sql/query/select_test_support.h"

namespace kr {
namespace {

using namespace kr::test_select;

class KeptPlanTest : public SelectTest {
  protected:
    ~KeptPlanTest() override {
        if (prepared != nullptr) prepared->Free();
    }
    void Prepare(std::u16string_view aText) {
        prepared = static_cast<TkrSqlStatement*>(NewStatement());
        ASSERT_EQ(prepared->Prepare(stQuery, aText, nullptr), 0u);
    }
    // Executes the prepared text with 64-bit integer parameters (nullopt: NULL); its rows.
    std::vector<std::string> Exec(const std::vector<std::optional<int64_t>>& aValues) {
        TkrSqlParamList params(aValues.size());
        for (size_t i = 0; i < aValues.size(); ++i) {
            params[i].piParamType = krptInput;
            params[i].piDataType = krtInt64;
            if (!aValues[i]) continue;
            params[i].piData.resize(8);
            std::memcpy(params[i].piData.data(), &*aValues[i], 8);
        }
        EXPECT_EQ(prepared->SetParams(params, nullptr), 0u);
        TkrMemoryStream reply;
        TkrAbstractCursor* cursor = nullptr;
        EXPECT_EQ(prepared->Exec(cursor, omReadOnly, &reply), 0u);
        if (cursor == nullptr) return {"(no cursor)"};
        TkrSqlTableProxy result(nullptr, Proxy.get(), static_cast<TkrSqlAbstractCursor*>(cursor), u"", u"",
                                somReadOnly, false);
        return Rows(result);
    }
    using Rows_ = std::vector<std::string>;
    struct Case {
        std::optional<int64_t> Low, High;
        Rows_ Expected;
    };
    void ExpectEach(const std::vector<Case>& aCases) {
        // Twice through, so that every case also runs after every other.
        for (int round = 0; round < 2; ++round)
            for (const Case& c : aCases) {
                SCOPED_TRACE(testing::Message() << "round " << round << ": " << (c.Low ? *c.Low : -1) << ", "
                                                << (c.High ? *c.High : -1));
                EXPECT_EQ(Exec({c.Low, c.High}), c.Expected);
            }
    }

    TkrSqlStatement* prepared = nullptr;
};

// The key range comes from each execution's parameters: a range that is empty, one that takes every key
// (bounds beyond the key's type) and NULL bounds, in turn.
TEST_F(KeptPlanTest, KeyRangesFollowTheParametersOfEachExecution) {
    FillT(9);
    Run(u"CREATE INDEX ia ON t (a)");
    const Rows_ all{"1", "2", "3", "4", "5", "6", "7", "8", "9"};
    Prepare(u"SELECT a FROM t WHERE a >= ? AND a < ?");
    ExpectEach({{2, 5, {"2", "3", "4"}},
                {5, 2, {}},
                {std::nullopt, 5, {}},
                {-3000000000, 3000000000, all},
                {9, 10, {"9"}},
                {8, std::nullopt, {}},
                {0, 1, {}}});
    prepared->Free();
    Prepare(u"SELECT a FROM t WHERE a = ? OR a = ?");
    ExpectEach({{3, 7, {"3", "7"}},
                {std::nullopt, 4, {"4"}},
                {std::nullopt, std::nullopt, {}},
                {3000000000, 1, {"1"}},
                {6, 6, {"6"}}});
}

// A correlated sub-query reads, for each outer row, the key range that row's values select; an outer
// NULL selects none.
TEST_F(KeptPlanTest, CorrelatedRunsReadTheRangeOfTheirOuterRow) {
    FillT(6);
    FillU();
    Run(u"CREATE INDEX ua ON u (a)");
    auto t = Open(u"t");
    Insert(*t, {Variant(), Variant(7), Variant(u"s9")});
    t.reset();
    EXPECT_EQ(RunRows(u"SELECT a, (SELECT SUM(c) FROM u WHERE u.a = t.a), "
                      u"(SELECT COUNT(*) FROM u WHERE u.a BETWEEN t.a - 1 AND t.a) FROM t"),
              (Rows_{"1,<null>,0", "2,20,1", "3,<null>,1", "4,81,2", "5,<null>,2", "6,<null>,0",
                     "<null>,<null>,0"}));
    // MIN and MAX read through the index on c up to the first value, in each run's range.
    Run(u"CREATE INDEX uc ON u (c)");
    // Keyed by u.a, and read whole (u.a + 0 keys nothing) in the order of uc.
    for (const char16_t* text : {u"SELECT a, (SELECT MAX(c) FROM u WHERE u.a <= t.a), "
                                 u"(SELECT MIN(c) FROM u WHERE u.a >= t.a) FROM t",
                                 u"SELECT a, (SELECT MAX(c) FROM u WHERE u.a + 0 <= t.a), "
                                 u"(SELECT MIN(c) FROM u WHERE u.a + 0 >= t.a) FROM t"})
        EXPECT_EQ(RunRows(text), (Rows_{"1,<null>,20", "2,20,20", "3,20,40", "4,41,40", "5,41,<null>",
                                        "6,41,<null>", "<null>,<null>,<null>"}))
            << os::Utf16ToUtf8(text);
    EXPECT_EQ(RunRows(u"SELECT a FROM t WHERE EXISTS (SELECT * FROM u WHERE u.a > t.a AND u.a <= t.a + 1)"),
              (Rows_{"1", "3"}));
    EXPECT_EQ(RunRows(u"SELECT a FROM t WHERE b IN (SELECT c - 40 FROM u WHERE u.a >= t.a)"),
              (Rows_{"1", "3", "4"}));
    // The prepared form, once per parameter value.
    Prepare(u"SELECT a, (SELECT MAX(c) FROM u WHERE u.a = t.a + ?) FROM t WHERE a <= 3");
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(Exec({0}), (Rows_{"1,<null>", "2,20", "3,<null>"}));
        EXPECT_EQ(Exec({1}), (Rows_{"1,20", "2,<null>", "3,41"}));
        EXPECT_EQ(Exec({std::nullopt}), (Rows_{"1,<null>", "2,<null>", "3,<null>"}));
    }
}

// A WHERE that reads no column is still asked at every execution when it reads a parameter; one of
// literals only is known false for the binding.
TEST_F(KeptPlanTest, AWhereWithoutColumnsIsAskedAgainForEachParameterValue) {
    FillT(3);
    for (const char16_t* text :
         {u"SELECT a FROM t WHERE CAST(? AS INTEGER) = 1",
          u"SELECT COUNT(*) FROM t WHERE CAST(? AS INTEGER) = 1 GROUP BY b HAVING b = 1",
          u"SELECT (SELECT MIN(a) FROM t WHERE CAST(? AS INTEGER) = 1) FROM t WHERE a = 2"}) {
        SCOPED_TRACE(os::Utf16ToUtf8(text));
        Prepare(text);
        const Rows_ rows = Exec({1});
        EXPECT_FALSE(rows.empty());
        EXPECT_NE(Exec({0}), rows);
        EXPECT_EQ(Exec({1}), rows);
        prepared->Free();
        prepared = nullptr;
    }
    EXPECT_EQ(RunRows(u"SELECT COUNT(*), MAX(a) FROM t WHERE 1 = 0"), (Rows_{"0,<null>"}));
}

// A run that fails leaves nothing that the next one would trip over.
TEST_F(KeptPlanTest, AFailedRunIsFollowedByCorrectOnes) {
    FillT(9);
    Run(u"CREATE INDEX ia ON t (a)");
    Prepare(u"SELECT a FROM t WHERE a >= ? AND 6 / (a - 5) > 0");
    EXPECT_EQ(Exec({6}), (Rows_{"6", "7", "8", "9"}));
    TkrSqlParamList params(1);
    params[0].piParamType = krptInput;
    params[0].piDataType = krtInt64;
    const int64_t four = 4;
    params[0].piData.resize(8);
    std::memcpy(params[0].piData.data(), &four, 8);
    ASSERT_EQ(prepared->SetParams(params, nullptr), 0u);
    TkrMemoryStream reply;
    TkrAbstractCursor* cursor = nullptr;
    EXPECT_NE(prepared->Exec(cursor, omReadOnly, &reply), 0u) << "division by zero at a = 5";
    EXPECT_EQ(Exec({7}), (Rows_{"7", "8", "9"}));
}

}  // namespace
}  // namespace kr
