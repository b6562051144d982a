// Live results: which SELECTs hand the client the table's own cursor, what the plan log says when one
// cannot, and that writes go through a live cursor to the table.
#include "engine/sql/query/sql_live_results.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "engine/dictionary/data_dictionary.h"
#include "engine/dictionary/field_descriptors.h"
#include "engine/sql/query/select_test_support.h"
#include "engine/sql/query/sql_select.h"
#include "engine/sql/stmt/sql_statement.h"

namespace kr {
namespace {

using os::Variant;
using namespace kr::test_select;

class LiveResultTest : public SelectTest {
  protected:
    // Executes aText asking for a live result (or not) with the plan log on; the cursor comes back as a
    // writable proxy.
    std::unique_ptr<TkrSqlTableProxy> RunLive(std::u16string_view aText, bool aLive = true) {
        Compiled = krCompileSql(aText);
        return RunLiveAgain(aLive);
    }
    // Executes the text compiled last once more.
    std::unique_ptr<TkrSqlTableProxy> RunLiveAgain(bool aLive = true) {
        TkrSqlBlock& block = Compiled->Block();
        block.SetOwnerStatement(Statement, Proxy.get());
        block.SetDatabase(Proxy.get());
        block.SetLogging(true);
        TkrSqlContext context(Proxy.get(), os::Now(), nullptr);
        TkrAbstractCursor* cursor = nullptr;
        int32_t affected = 0;
        int32_t read = 0;
        EXPECT_EQ(block.Execute(&context, aLive, cursor, affected, read), 0u);
        if (cursor == nullptr) return nullptr;
        return std::make_unique<TkrSqlTableProxy>(nullptr, Proxy.get(),
                                                  static_cast<TkrSqlAbstractCursor*>(cursor), u"", u"",
                                                  somWriteShared, false);
    }
    // The plan-log lines of the decision (from "Live result requested" on, two lines), without their
    // time prefix.
    std::vector<std::string> Log() {
        std::vector<std::string> lines;
        if (const TkrSqlLogList* log = Compiled->Block().LogList())
            for (const std::u16string& line : log->Lines()) {
                const std::string text = os::Utf16ToUtf8(line.substr(line.find(u"] ") + 2));
                if ((lines.empty() && text == "Live result requested") || lines.size() == 1)
                    lines.push_back(text);
            }
        return lines;
    }
    // Runs aText asking for a live result and checks the decision's second log line and the rows read.
    void ExpectDecision(std::u16string_view aText, const std::string& aLine,
                        const std::vector<std::string>& aRows) {
        SCOPED_TRACE(os::Utf16ToUtf8(aText));
        auto result = RunLive(aText);
        ASSERT_NE(result, nullptr);
        EXPECT_EQ(Log(), (std::vector<std::string>{"Live result requested", aLine}));
        EXPECT_EQ(Rows(*result), aRows);
    }
};

TEST_F(LiveResultTest, TheTablesOwnRowsAreHandedOutAndWrittenThrough) {
    FillT(3);
    for (const char16_t* text : {u"SELECT * FROM t", u"SELECT a, b, s FROM t", u"SELECT t.* FROM t"}) {
        SCOPED_TRACE(os::Utf16ToUtf8(text));
        auto live = RunLive(text);
        ASSERT_NE(live, nullptr);
        EXPECT_EQ(Log(), (std::vector<std::string>{"Live result requested", "Result is live"}));
        const size_t rows = Rows(*live).size();
        EXPECT_EQ(rows, Rows(*Open(u"t")).size());
        // A row added to the table shows in the cursor; a copy would not see it.
        auto t = Open(u"t");
        Insert(*t, {Variant(100), Variant(1), Variant(u"x")});
        EXPECT_EQ(Rows(*live).size(), rows + 1);
        // A row written through the cursor lands in the table.
        Insert(*live, {Variant(200), Variant(2), Variant(u"y")});
        EXPECT_EQ(Rows(*t).size(), rows + 2);
    }
}

TEST_F(LiveResultTest, TheExecuteReplyNamesTheLiveCursor) {
    FillT(3);
    auto run = RunAsClient(u"SELECT * FROM t", omReadWrite);
    ASSERT_NE(run->Cursor, nullptr);
    EXPECT_NE(run->Reply.CursorID, 0);
    EXPECT_TRUE(run->Reply.Live);
    EXPECT_EQ(run->Reply.RecordsRead, 0) << "nothing was copied";
    EXPECT_EQ(run->Dictionary.FieldsDescriptor().FieldCount(), 3);
    Insert(*Open(u"t"), {Variant(4), Variant(1), Variant(u"s0")});
    uint32_t count = 0;
    EXPECT_EQ(run->Cursor->GetRecordCountEx(rcoTotalRecordCount, count, false), 0u);
    EXPECT_EQ(count, 4u) << "the cursor reads the table itself";
}

TEST_F(LiveResultTest, ARefusedRequestGetsACopyAndSaysWhy) {
    FillT(3);
    FillU();
    struct Case {
        const char16_t* Text;
        const char* Line;
    };
    const Case cases[] = {
        {u"SELECT * FROM t WHERE a = 1 OR b IN (SELECT a FROM u)", "Query has sub query"},
        {u"SELECT (SELECT c FROM u WHERE c = 20) AS m FROM t", "Query has sub query"},
        {u"SELECT a INTO t9 FROM t", "Query has INTO clause"},
        {u"SELECT * FROM t, u", "Request is for multi-table query"},
        {u"SELECT * FROM (SELECT a FROM t) AS d", "Outermost table is an intermediate result"},
        {u"SELECT TOP 2 * FROM t", "Request is limited"},
        {u"SELECT DISTINCT * FROM t", "Request is for distinct values"},
        {u"SELECT b, COUNT(*) AS n FROM t GROUP BY b", "Query is grouped"},
        {u"SELECT ABS(a) AS x FROM t", "Column expression \" ABS(a)\" is a function expression"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(os::Utf16ToUtf8(c.Text));
        auto result = RunLive(c.Text);
        ASSERT_NE(result, nullptr);
        EXPECT_EQ(Log(),
                  (std::vector<std::string>{"Live result requested",
                                            std::string(c.Line) + ", live request cannot be satisfied"}));
        const size_t before = Rows(*result).size();
        Insert(*Open(u"t"), {Variant(50), Variant(0), Variant(u"z")});
        EXPECT_EQ(Rows(*result).size(), before) << "the result is a copy";
    }
    // Not asked for: no decision is logged and the result is a copy.
    auto copy = RunLive(u"SELECT * FROM t", false);
    EXPECT_EQ(Log(), std::vector<std::string>{});
    const size_t before = Rows(*copy).size();
    Insert(*Open(u"t"), {Variant(60), Variant(0), Variant(u"z")});
    EXPECT_EQ(Rows(*copy).size(), before);
}

TEST_F(LiveResultTest, AProjectionWithComputedColumnsAndAWhereIsAViewOfTheTable) {
    FillT(5);
    auto live = RunLive(u"SELECT a, b + 10 AS c FROM t WHERE b = 1");
    ASSERT_NE(live, nullptr);
    EXPECT_EQ(Log(), (std::vector<std::string>{"Live result requested", "Result is live"}));
    EXPECT_EQ(Rows(*live), (std::vector<std::string>{"1,11", "4,11"}));
    // The view reads the table as it stands: a row added there that meets the condition shows.
    auto t = Open(u"t");
    Insert(*t, {Variant(7), Variant(1), Variant(u"s1")});
    Insert(*t, {Variant(9), Variant(2), Variant(u"s1")});
    EXPECT_EQ(Rows(*live), (std::vector<std::string>{"1,11", "4,11", "7,11"}));

    // Writes go to the table's fields: the plain column is changed, the computed one never is.
    ASSERT_TRUE(live->First());
    live->FieldNC(0)->SetValue(Variant(100));
    live->FieldNC(1)->SetValue(Variant(-1));
    ASSERT_EQ(live->Update(), 0u);
    Insert(*live, {Variant(8), Variant(99)});
    const std::vector<std::string> rows = Rows(*t);
    EXPECT_EQ(std::count(rows.begin(), rows.end(), "100,1,s1"), 1) << "b kept its value";
    EXPECT_EQ(std::count(rows.begin(), rows.end(), "8,<null>,<null>"), 1) << "the computed 99 went nowhere";
    EXPECT_EQ(Rows(*live), (std::vector<std::string>{"100,11", "4,11", "7,11"}));
}

TEST_F(LiveResultTest, AWhereWithASubqueryIsLive) {
    FillT(5);
    FillU();
    // The filter judges each row of the table, also where the sub-query reads that row (by the table's
    // name, its alias or a column of its own).
    const std::pair<const char16_t*, std::vector<std::string>> cases[] = {
        {u"SELECT a FROM t WHERE EXISTS (SELECT * FROM u WHERE u.a = 2) AND a IN (2, 4)", {"2", "4"}},
        {u"SELECT a FROM t WHERE EXISTS (SELECT * FROM u WHERE u.a = t.a)", {"2", "4"}},
        {u"SELECT a FROM t WHERE NOT EXISTS (SELECT * FROM u WHERE u.a = t.a)", {"1", "3", "5"}},
        {u"SELECT a FROM t x WHERE a > (SELECT MIN(c) FROM u WHERE u.a = x.a) - 19", {"2"}},
    };
    for (const auto& [text, rows] : cases) ExpectDecision(text, "Result is live", rows);
    // A row added to the table afterwards is judged on its own (the rows come in the table's order).
    auto live = RunLive(u"SELECT a FROM t WHERE EXISTS (SELECT * FROM u WHERE u.a = t.a)");
    ASSERT_NE(live, nullptr);
    auto t = Open(u"t");
    Insert(*t, {Variant(2), Variant(0), Variant(u"n")});
    Insert(*t, {Variant(6), Variant(0), Variant(u"m")});
    EXPECT_EQ(Rows(*live), (std::vector<std::string>{"2", "4", "2"}));
}

// The filter and the computed columns of a view get the statement's text, columns qualified as written
// there: by the table's name or its alias.
TEST_F(LiveResultTest, TheTablesNameOrAliasQualifiesItsColumns) {
    FillT(5);
    const std::pair<const char16_t*, std::vector<std::string>> cases[] = {
        {u"SELECT a FROM t x WHERE x.a > 3", {"4", "5"}},
        {u"SELECT a FROM t WHERE T.a > 3", {"4", "5"}},
        {u"SELECT a, x.b + 10 AS c FROM t x WHERE x.b = 1", {"1,11", "4,11"}},
    };
    for (const auto& [text, rows] : cases) ExpectDecision(text, "Result is live", rows);
}

TEST_F(LiveResultTest, AComputedColumnMayReadAnotherTable) {
    FillT(3);
    FillU();
    ExpectDecision(u"SELECT a, a + (SELECT MIN(c) FROM u) AS m FROM t WHERE a < 3", "Result is live",
                   {"1,21", "2,22"});
}

TEST_F(LiveResultTest, AnOrderIsLiveOnlyWhenAnIndexGivesIt) {
    FillT(5);
    // b descending, then a. Rows show the hidden fields last: the index key of a view, the ORDER BY column of
    // a copy.
    Open(u"t")->AddIndex(
        u"ix_b", idAll, false,
        {TkrIndexFieldDef(1, true, false, 0, 0, nbTop), TkrIndexFieldDef(0, false, false, 0, 0, nbTop)}, u"");
    const std::pair<const char16_t*, std::vector<std::string>> granted[] = {
        {u"SELECT * FROM t ORDER BY b DESC", {"2,2,s0", "5,2,s1", "1,1,s1", "4,1,s0", "3,0,s1"}},
        {u"SELECT a, s FROM t WHERE a > 1 ORDER BY b DESC, a", {"2,s0,2", "5,s1,2", "4,s0,1", "3,s1,0"}},
    };
    for (const auto& [text, rows] : granted) ExpectDecision(text, "Found matching index:ix_b", rows);
    // The wrong direction, a column the index does not lead with, a computed column under the name of the
    // index's field: each is a copy, sorted.
    const std::pair<const char16_t*, std::vector<std::string>> refused[] = {
        {u"SELECT a FROM t ORDER BY b, a", {"3,0", "1,1", "4,1", "2,2", "5,2"}},
        {u"SELECT a FROM t ORDER BY a DESC", {"5", "4", "3", "2", "1"}},
        {u"SELECT -b AS b, a FROM t ORDER BY b DESC, a", {"0,3", "-1,1", "-1,4", "-2,2", "-2,5"}},
    };
    for (const auto& [text, rows] : refused)
        ExpectDecision(
            text,
            "Query is ordered in a way that does not match an existing index, live request cannot be "
            "satisfied",
            rows);
}

TEST_F(LiveResultTest, AStatementRunAsACopyFirstIsLaterAViewOfItsOwnColumns) {
    FillT(3);
    Open(u"t")->AddIndex(u"ix_b", idAll, false, {TkrIndexFieldDef(1, false, false, 0, 0, nbTop)}, u"");
    auto copy = RunLive(u"SELECT a FROM t ORDER BY b", false);
    ASSERT_EQ(copy->FieldCount(), 2) << "the ORDER BY column, hidden";
    copy.reset();
    auto live = RunLiveAgain();
    ASSERT_NE(live->Cursor(), nullptr);
    const TkrFieldsDescriptor& fields = live->FieldsDescriptor();
    ASSERT_EQ(fields.FieldCount(), 2);
    EXPECT_FALSE(fields.FieldDescriptor(0).NoClientAccess());
    EXPECT_TRUE(fields.FieldDescriptor(1).NoClientAccess()) << "the index key stays hidden from the client";
    EXPECT_EQ(Rows(*live), (std::vector<std::string>{"3,0", "1,1", "2,2"}));
}

TEST_F(LiveResultTest, AViewFindsTheRowsACopyFindsForAParameterValue) {
    Create(u"f", {{u"a", krtInt32}, {u"d", krtDouble}});
    const double sum = 0.1 + 0.2;  // 0.30000000000000004: no 15-digit text gives it back
    Insert(*Open(u"f"), {Variant(1), Variant(sum)});
    Insert(*Open(u"f"), {Variant(2), Variant(0.3)});
    auto* statement = static_cast<TkrSqlStatement*>(NewStatement());
    ASSERT_EQ(statement->Prepare(stQuery, u"SELECT a FROM f WHERE d = ?", nullptr), 0u);
    ASSERT_EQ(statement->SetParams(OneParameter(krtDouble, &sum, 8), nullptr), 0u);
    TkrMemoryStream reply;
    TkrAbstractCursor* cursor = nullptr;
    // The view's filter holds the parameter's value as text; it must find what the copy finds.
    std::vector<std::string> rows[2];
    for (TkrOpenMode mode : {omReadOnly, omReadWrite}) {
        ASSERT_EQ(statement->Exec(cursor, mode, &reply), 0u);
        ASSERT_NE(cursor, nullptr);
        TkrSqlTableProxy result(nullptr, Proxy.get(), static_cast<TkrSqlAbstractCursor*>(cursor), u"", u"",
                                somReadOnly, false);
        rows[mode == omReadWrite] = Rows(result);
    }
    EXPECT_FALSE(rows[0].empty());
    EXPECT_EQ(rows[1], rows[0]);
    statement->Free();
}

TEST_F(LiveResultTest, EqualitiesOnIntegerKeyFieldsNarrowTheViewToAKeyRange) {
    FillT(6);
    Open(u"t")->AddIndex(u"ix_s", idAll, false, {TkrIndexFieldDef(2, false, false, 0, 0, nbTop)}, u"");
    Open(u"t")->AddIndex(
        u"ix_ba", idAll, false,
        {TkrIndexFieldDef(1, false, false, 0, 0, nbTop), TkrIndexFieldDef(0, false, false, 0, 0, nbTop)},
        u"");
    const struct {
        const char16_t* Text;
        const char* Range;  // the plan line, nullptr when no range is set
        std::vector<std::string> Rows;
    } cases[] = {
        {u"SELECT a FROM t WHERE b = 1 AND a > 1", "Found range. Depth:1", {"4,1"}},
        {u"SELECT a FROM t WHERE 4 = a AND b = 1", "Found range. Depth:2", {"4,1"}},
        {u"SELECT a FROM t WHERE b = 1 AND s = 's1'", "Found range. Depth:1", {"1,1"}},
        {u"SELECT a FROM t WHERE b = 70000 AND a = 1", "Found range. Depth:2", {}},
        {u"SELECT a FROM t WHERE b = 1 OR a = 2", nullptr, {"1", "2", "4"}},
        {u"SELECT a FROM t WHERE s = 's1'", nullptr, {"1", "3", "5"}},
        {u"SELECT a FROM t WHERE b = 1.5", nullptr, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(os::Utf16ToUtf8(c.Text));
        Compiled = krCompileSql(c.Text);
        Compiled->Block().SetVerboseLogging(true);
        auto live = RunLiveAgain();
        ASSERT_NE(live, nullptr);
        bool ranged = false;
        for (const std::u16string& line : Compiled->Block().LogList()->Lines())
            ranged = ranged || (c.Range != nullptr && line.ends_with(os::Utf8ToUtf16(c.Range)));
        EXPECT_EQ(ranged, c.Range != nullptr);
        EXPECT_EQ(Rows(*live), c.Rows);
    }
}

TEST_F(LiveResultTest, TheExecuteReplySaysWhetherTheCursorIsLive) {
    FillT(3);
    struct Case {
        const char16_t* Text;
        TkrOpenMode Mode;
        bool Live;
        int32_t Fields;
    };
    const Case cases[] = {
        {u"SELECT a FROM t WHERE b = 1", omReadWrite, true, 1},
        {u"SELECT a, a * 2 AS d FROM t", omReadWrite, true, 2},
        {u"SELECT TOP 2 * FROM t", omReadWrite, false, 3},
        {u"SELECT DISTINCT b FROM t", omReadWrite, false, 1},
        {u"SELECT a FROM t UNION SELECT b FROM t", omReadWrite, false, 1},
        {u"SELECT * FROM t; SELECT TOP 1 a FROM t", omReadWrite, false, 1},
        {u"SELECT * FROM t", omReadOnly, false, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(os::Utf16ToUtf8(c.Text));
        auto run = RunAsClient(c.Text, c.Mode);
        ASSERT_NE(run->Cursor, nullptr);
        EXPECT_EQ(run->Reply.Live, c.Live);
        EXPECT_EQ(run->Dictionary.FieldsDescriptor().FieldCount(), c.Fields);
        // A cursor said not to be live takes no writes.
        std::vector<uint8_t> record(static_cast<size_t>(run->Dictionary.FieldsDescriptor().RecordLength()) +
                                    8);
        run->Dictionary.FieldsDescriptor().InitRecord(record.data());
        const uint32_t code = static_cast<TkrSqlAbstractCursor*>(run->Cursor)
                                  ->sbcRecordInsert(krltNoLock, krAllInsertOptions, record.data());
        EXPECT_EQ(code == 0, c.Live) << code;
    }
}

}  // namespace
}  // namespace kr
