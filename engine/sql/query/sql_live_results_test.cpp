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
    // The plan lines from "Query has a WHERE clause" to "Result is live", without their time prefix.
    std::vector<std::string> RangeLog() {
        std::vector<std::string> lines;
        for (const std::u16string& line : Compiled->Block().LogList()->Lines()) {
            const std::string text = os::Utf16ToUtf8(line.substr(line.find(u"] ") + 2));
            if (text == "Query has a WHERE clause" || !lines.empty()) lines.push_back(text);
            if (text == "Result is live") break;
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

TEST_F(LiveResultTest, TheWhereNarrowsTheViewToTheDeepestKeyRange) {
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
        {u"SELECT a FROM t WHERE b = 1 AND a > 1", "Found range. Depth:2", {"4,1"}},
        {u"SELECT a FROM t WHERE 4 = a AND b = 1", "Found range. Depth:2", {"4,1"}},
        {u"SELECT a FROM t WHERE b = 1 AND s = 's1'", "Found range. Depth:1", {"1,1"}},
        {u"SELECT a FROM t WHERE b = 70000 AND a = 1", "Found range. Depth:2", {}},
        {u"SELECT a FROM t WHERE b = 1 OR a = 2", nullptr, {"1", "2", "4"}},
        {u"SELECT a FROM t WHERE s = 's1'", "Found range. Depth:1", {"1,s1", "3,s1", "5,s1"}},
        // Not a key value of the integer field: the filter alone decides.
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

// k(a INT, b INT, name VARCHAR(8)) with names of both cases and two above U+007F (one stored as 0x80), on the
// indexes ix_ab (a, b), ix_an (a, name), ix_bd (b descending) and ix_ni (name ignoring case); one row has no
// a.
class LiveKeyRangeTest : public LiveResultTest {
  protected:
    LiveKeyRangeTest() {
        Create(u"k", {{u"a", krtInt32}, {u"b", krtInt32}, {u"name", krtNullString, 8}});
        auto k = Open(u"k");
        const struct {
            int A, B;
            const char16_t* Name;
        } rows[] = {{1, 2, u"x"},  {1, 6, u"X"},  {1, 7, u"xa"},      {2, 5, u"Y"},
                    {3, 1, u"ab"}, {3, 9, u"AB"}, {5, 3, u"Ab"},      {8, 8, u"b"},
                    {9, 0, u"x"},  {10, 4, u"B"}, {20, 0, u"\u00ff"}, {20, 0, u"\u20ac"}};
        for (const auto& row : rows) Insert(*k, {Variant(row.A), Variant(row.B), Variant(row.Name)});
        Insert(*k, {Variant::Null(), Variant(7), Variant(u"n")});
        const auto key = [](int32_t aField, bool aDescending = false, bool aIgnoreCase = false) {
            return TkrIndexFieldDef(aField, aDescending, aIgnoreCase, 0, 0, nbTop);
        };
        k->AddIndex(u"ix_ab", idAll, false, {key(0), key(1)}, u"");
        k->AddIndex(u"ix_an", idAll, false, {key(0), key(2)}, u"");
        k->AddIndex(u"ix_bd", idAll, false, {key(1, true)}, u"");
        k->AddIndex(u"ix_ni", idAll, false, {key(2, false, true)}, u"");
    }
    // The ranges found, as "index:depth" for each index that gave one, and the index the view was
    // narrowed on ("best=" the last "Best so far").
    std::string Ranges() {
        std::string ranges, index, best;
        for (const std::string& line : RangeLog()) {
            if (line.starts_with("Trying to build range using index "))
                index = line.substr(std::strlen("Trying to build range using index "));
            else if (line.starts_with("Found range. Depth:"))
                ranges += index + ":" + line.substr(std::strlen("Found range. Depth:")) + " ";
            else if (line == "Best so far")
                best = index;
        }
        return best.empty() ? ranges : ranges + "best=" + best;
    }
    static std::vector<std::string> Sorted(std::vector<std::string> aRows) {
        std::sort(aRows.begin(), aRows.end());
        return aRows;
    }
};

// Each WHERE gives its range (or none), and the live view holds exactly the rows of the copied result:
// the range is never narrower than the condition.
TEST_F(LiveKeyRangeTest, TheRangeIsTheWheresNarrowingAndNeverDropsARow) {
    const struct {
        const char16_t* Where;
        const char* Ranges;
        std::vector<std::string> Rows;  // sorted, and the copied result's as well
    } cases[] = {
        // An equality then a bound on the next key field: low (1, 5), high (1).
        {u"a = 1 AND b > 5", "ix_ab:2 ix_an:1 best=ix_ab", {"1,6,X", "1,7,xa"}},
        // NULL equals nothing: no range, the filter finds no row.
        {u"a = CAST(NULL AS INTEGER)", "", {}},
        // A bound closed by the mirrored operator; 3 and 9 are in the range, the filter drops them.
        {u"a > 3 AND a < 9", "ix_ab:1 ix_an:1 best=ix_an", {"5,3,Ab", "8,8,b"}},
        // >= is closed only by <=: the range stays open above.
        {u"a >= 3 AND a < 9", "ix_ab:1 ix_an:1 best=ix_an", {"3,1,ab", "3,9,AB", "5,3,Ab", "8,8,b"}},
        {u"a <= 2", "ix_ab:1 ix_an:1 best=ix_an", {"1,2,x", "1,6,X", "1,7,xa", "2,5,Y"}},
        // A descending segment: equalities only.
        {u"b = 5", "ix_bd:1 best=ix_bd", {"2,5,Y"}},
        {u"b > 7", "", {"3,9,AB", "8,8,b"}},
        // A key that ignores case holds every case of the value; the filter keeps the case asked for.
        {u"name = 'x'", "ix_ni:1 best=ix_ni", {"1,2,x", "9,0,x"}},
        {u"name LIKE 'x%'", "ix_ni:1 best=ix_ni", {"1,2,x", "1,7,xa", "9,0,x"}},
        {u"name LIKE 'X%' IGNORE CASE", "ix_ni:1 best=ix_ni", {"1,2,x", "1,6,X", "1,7,xa", "9,0,x"}},
        {u"a = 1 AND name LIKE 'X%' IGNORE CASE",
         "ix_ab:1 ix_an:1 ix_ni:1 best=ix_ni",
         {"1,2,x", "1,6,X", "1,7,xa"}},
        {u"name LIKE '\u0178%' IGNORE CASE", "ix_ni:1 best=ix_ni", {"20,0,\u00ff"}},
        {u"name = '\u00ff'", "ix_ni:1 best=ix_ni", {"20,0,\u00ff"}},
        // Its order is not the comparison's ('B' < 'a' < 'b'): no bound on it.
        {u"name < 'a'", "", {"1,6,X", "10,4,B", "2,5,Y", "3,9,AB", "5,3,Ab"}},
        // A function of the column is no relation of it.
        {u"UPPER(name) = 'X'", "", {"1,2,x", "1,6,X", "9,0,x"}},
        // A begins-with after an equality keeps the equality: one field and a partial one.
        {u"a = 1 AND name LIKE 'x%'", "ix_ab:1 ix_an:2 ix_ni:1 best=ix_an", {"1,2,x", "1,7,xa"}},
        // A case-sensitive text key orders as the comparison does, for ASCII bounds.
        {u"a = 1 AND name > 'x'", "ix_ab:1 ix_an:2 best=ix_an", {"1,7,xa"}},
        {u"a = 20 AND name > 'b'", "ix_ab:1 ix_an:2 best=ix_an", {"20,0,\u00ff", "20,0,\u20ac"}},
        // Above U+007F the key's order is not the comparison's: such a text bounds nothing.
        {u"a = 20 AND name > '\u00ff'", "ix_ab:1 ix_an:1 best=ix_an", {"20,0,\u20ac"}},
        {u"a = 20 AND name >= 'a' AND name <= '\u20ac'",
         "ix_ab:1 ix_an:2 best=ix_an",
         {"20,0,\u00ff", "20,0,\u20ac"}},
        {u"a = 3 AND name = 'ab'", "ix_ab:1 ix_an:2 ix_ni:1 best=ix_an", {"3,1,ab"}},
        // Several OR-terms: no range is tried.
        {u"a = 1 OR b = 5", "", {"1,2,x", "1,6,X", "1,7,xa", "2,5,Y"}},
        // Values that are no key values of the field bound nothing.
        {u"a > 2.5 AND a < 3.5", "", {"3,1,ab", "3,9,AB"}},
        {u"name = 'abcdefghijk'", "", {}},
    };
    for (const auto& c : cases) {
        const std::u16string text = u"SELECT a, b, name FROM k WHERE " + std::u16string(c.Where);
        SCOPED_TRACE(os::Utf16ToUtf8(text));
        Compiled = krCompileSql(text);
        Compiled->Block().SetVerboseLogging(true);
        auto live = RunLiveAgain();
        ASSERT_NE(live, nullptr);
        EXPECT_EQ(Ranges(), c.Ranges);
        EXPECT_EQ(Sorted(Rows(*live)), c.Rows);
        EXPECT_EQ(Sorted(RunRows(text)), c.Rows) << "the copied result";
    }
}

// A parameter bounds the range with the value of the execution: the live view finds what the copy finds.
TEST_F(LiveKeyRangeTest, AParameterBoundsTheRangeWithItsValue) {
    auto* statement = static_cast<TkrSqlStatement*>(NewStatement());
    ASSERT_EQ(statement->Prepare(stQuery, u"SELECT a, b, name FROM k WHERE a = ? AND b > ?", nullptr), 0u);
    TkrSqlParamList params(2);
    for (int32_t i = 0; i < 2; ++i) {
        params[size_t(i)].piParamType = krptInput;
        params[size_t(i)].piDataType = krtInt32;
        params[size_t(i)].piData.resize(4);
    }
    TkrMemoryStream reply;
    for (const auto& [a, b] : {std::pair{1, 5}, std::pair{3, 0}}) {
        SCOPED_TRACE(a);
        std::memcpy(params[0].piData.data(), &a, 4);
        std::memcpy(params[1].piData.data(), &b, 4);
        ASSERT_EQ(statement->SetParams(params, nullptr), 0u);
        std::vector<std::string> rows[2];
        for (TkrOpenMode mode : {omReadOnly, omReadWrite}) {
            TkrAbstractCursor* cursor = nullptr;
            ASSERT_EQ(statement->Exec(cursor, mode, &reply), 0u);
            ASSERT_NE(cursor, nullptr);
            TkrSqlTableProxy result(nullptr, Proxy.get(), static_cast<TkrSqlAbstractCursor*>(cursor), u"",
                                    u"", somReadOnly, false);
            rows[mode == omReadWrite] = Sorted(Rows(result));
        }
        EXPECT_EQ(rows[1], rows[0]);
        const std::vector<std::string> expected = a == 1 ? std::vector<std::string>{"1,6,X", "1,7,xa"}
                                                         : std::vector<std::string>{"3,1,ab", "3,9,AB"};
        EXPECT_EQ(rows[1], expected);
    }
    statement->Free();
}

// The plan lines of a range on the index the ORDER BY chose: each factor tried at each key field, the
// equality pass before the bounds, the closing factor looked for.
TEST_F(LiveKeyRangeTest, TheRangeLinesFollowTheFactorsTried) {
    Compiled = krCompileSql(u"SELECT a, b FROM k WHERE a = 1 AND b > 5 ORDER BY a");
    Compiled->Block().SetVerboseLogging(true);
    auto live = RunLiveAgain();
    ASSERT_NE(live, nullptr);
    const std::string a = "  Found relation:\" k.a = 1\"", b = "  Found relation:\" k.b > 5\"";
    const std::string equality = "Considering equality expressions (if any)";
    const std::string bound = "Considering non-equality expressions (if any)";
    const std::string mismatch = "  key does not match conditions:";
    const std::string names = "    not the right column name (\"a\" vs \"b\")";
    const std::vector<std::string> head = {
        "Query has a WHERE clause", "Index previously selected. Looking for possible ranges on that index",
        "Trying to build range using index ix_ab"};
    const std::vector<std::string> levelA = {equality, a};  // a = 1: the equality
    const std::vector<std::string> levelB = {equality, a, mismatch, names, equality, b,
                                             bound,    a, mismatch, names, bound,    b};
    const std::vector<std::string> closure = {"  Looking for closure expression", a,
                                              "  key does not match conditions",  b,
                                              "  not the right operator",         "  none found"};
    const std::vector<std::string> tail = {"  > sub-range found", "  equal range found",
                                           "Found range. Depth:2", "Result is live"};
    std::vector<std::string> expected;
    for (const auto* part : {&head, &levelA, &levelB, &closure, &tail})
        expected.insert(expected.end(), part->begin(), part->end());
    EXPECT_EQ(RangeLog(), expected);
    EXPECT_EQ(Rows(*live), (std::vector<std::string>{"1,6", "1,7"}));

    // NULL equals nothing: no range; a closing bound of the right operator closes it.
    const struct {
        const char16_t* Text;
        std::vector<std::string> Lines;  // in this order among the range lines
    } cases[] = {
        {u"SELECT a FROM k WHERE a = CAST(NULL AS INTEGER) ORDER BY a",
         {"  NULL value argument", "Did not find range"}},
        {u"SELECT a FROM k WHERE a < 9 AND 3 < a ORDER BY a",
         {"  Looking for closure expression", "  Range closed!", "  < sub-range found",
          "Found range. Depth:1"}},
        {u"SELECT a FROM k WHERE a = 1 OR a = 2 ORDER BY a", {"Result is live"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(os::Utf16ToUtf8(c.Text));
        Compiled = krCompileSql(c.Text);
        Compiled->Block().SetVerboseLogging(true);
        ASSERT_NE(RunLiveAgain(), nullptr);
        const std::vector<std::string> lines = RangeLog();
        auto at = lines.begin();
        for (const std::string& line : c.Lines) {
            at = std::find(at, lines.end(), line);
            EXPECT_NE(at, lines.end()) << line;
        }
        if (c.Lines.size() == 1) {
            EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                    [](const std::string& aLine) { return aLine.starts_with("Trying"); }),
                      0);
        }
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
