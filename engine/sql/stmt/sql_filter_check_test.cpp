// SQL filters on a table's cursor and CHECK constraints of a table, evaluated by the SQL engine's
// statements through the dictionary.
#include "engine/sql/stmt/sql_filter_check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/dictionary/sql_filter.h"
#include "engine/sql/proxy/sql_proxy_test_support.h"

namespace kr {
namespace {

using os::Variant;
using Lines = std::vector<std::string>;

// Results are compared as text: one line per row in the cursor's reading order, fields joined by
// commas and NULL written as <null>.
class FilterCheckTest : public test_sql::ProxyFixture {
  protected:
    // f(x INT, s VARCHAR(8)) with (10, '1'), (NULL, 'a'), (3, '3'), (10, 'z').
    std::unique_ptr<TkrSqlTableProxy> FillF() {
        // The NULL in x tells unknown apart from false, the two rows with 10 show that a match
        // does not end the scan, and 'a' and 'z' are values that a cast to integer cannot convert.
        Create(u"f", {{u"x", krtInt32}, {u"s", krtNullString, 8}});
        auto f = Open(u"f");
        Insert(*f, {Variant(10), Variant(u"1")});
        Insert(*f, {Variant::Null(), Variant(u"a")});
        Insert(*f, {Variant(3), Variant(u"3")});
        Insert(*f, {Variant(10), Variant(u"z")});
        return f;
    }
    // The rows of aTable that pass aCondition; the code and message of a refused filter.
    Lines Filtered(TkrSqlTableProxy& aTable, std::u16string_view aCondition,
                   std::u16string_view aAlias = {}) {
        const TkrSqlFilterDescriptor descriptor{std::u16string(aCondition), std::u16string(aAlias)};
        TkrFilterID id = 0;
        const uint32_t code =
            aTable.Cursor()->FilterAddCustom(const_cast<TkrSqlFilterDescriptor*>(&descriptor), id);
        // A refusal comes back as one line starting with "refused ", so a test compares refusals
        // and rows through the same type. The filter is then neither activated nor removed.
        if (code != 0)
            return {"refused " + std::to_string(code) + ": " +
                    os::Utf16ToUtf8(test_local::ThreadErrorText())};
        // Rows must be read between activation and removal. The tests call this repeatedly on one
        // open table, so a filter left behind would also narrow the rows of the next condition.
        EXPECT_EQ(aTable.Cursor()->FilterActivate(id), 0u);
        Lines rows = Rows(aTable);
        EXPECT_EQ(aTable.Cursor()->FilterRemove(id), 0u);
        return rows;
    }
    // Hands back the code of the post instead of expecting success, so that a test can check a
    // refusal by a constraint.
    uint32_t InsertC(TkrSqlTableProxy& aTable, const Variant& aValue) {
        aTable.Insert();
        aTable.FieldC(0)->SetValue(aValue);
        return aTable.PostNoDefaults();
    }
};

TEST_F(FilterCheckTest, FilterPassesOnlyATrueCondition) {
    auto f = FillF();
    EXPECT_EQ(Filtered(*f, u"x = 10"), (Lines{"10,1", "10,z"})) << "NULL = 10 is unknown: no match";
    // For the record with NULL, x <> 10 is unknown but x IS NULL is true, and unknown OR true is
    // true.
    EXPECT_EQ(Filtered(*f, u"x <> 10 OR x IS NULL"), (Lines{"<null>,a", "3,3"}));
    EXPECT_EQ(Filtered(*f, u"x = 10;"), (Lines{"10,1", "10,z"}));
    // A record whose evaluation raises fails the filter; the records after it are still evaluated.
    EXPECT_EQ(Filtered(*f, u"CAST(s AS INTEGER) > 0"), (Lines{"10,1", "3,3"}));
    // Sub-queries read the database through the session.
    Create(u"g", {{u"y", krtInt32}});
    auto g = Open(u"g");
    Insert(*g, {Variant(3)});
    EXPECT_EQ(Filtered(*f, u"x IN (SELECT y FROM g)"), (Lines{"3,3"}));
    EXPECT_EQ(Filtered(*f, u"x = 10").size(), 2u) << "removing a filter leaves none behind";
}

// Here g holds 3, 10 and 7. For x = 10 the largest y not above it is 10, for x = 3 it is 3, so
// both match. For NULL no y qualifies, MAX gives NULL and the comparison is unknown, while NOT
// EXISTS turns true for that same record.
TEST_F(FilterCheckTest, ASubqueryReadsTheRecordUnderTest) {
    auto f = FillF();
    Create(u"g", {{u"y", krtInt32}});
    auto g = Open(u"g");
    Insert(*g, {Variant(3)});
    Insert(*g, {Variant(10)});
    Insert(*g, {Variant(7)});
    // The filtered table by its name, or a column no table of the sub-query has, is the record judged.
    const std::pair<const char16_t*, Lines> cases[] = {
        {u"EXISTS (SELECT * FROM g WHERE g.y = f.x)", {"10,1", "3,3", "10,z"}},
        {u"NOT EXISTS (SELECT * FROM g WHERE g.y = f.x)", {"<null>,a"}},
        {u"EXISTS (SELECT * FROM g WHERE g.y = x AND f.s = '3')", {"3,3"}},
        {u"x = (SELECT MAX(y) FROM g WHERE y <= f.x)", {"10,1", "3,3", "10,z"}},
        {u"f.x IN (SELECT y FROM g WHERE y <> 10)", {"3,3"}},
    };
    for (const auto& [condition, rows] : cases)
        EXPECT_EQ(Filtered(*f, condition), rows) << os::Utf16ToUtf8(condition);
}

TEST_F(FilterCheckTest, OnlyAConditionIsAFilter) {
    auto f = FillF();
    // In "x = = 1" the second equals sign is character 5, hence 22 + 5 = 27. In "x = 1 AND" the
    // word AND starts at character 7, hence 29: a condition that ends too early is reported at its
    // last word.
    const struct {
        std::u16string_view Condition;
        const char* Refusal;
    } cases[] = {
        {u"x = 1; SELECT 1",
         "The statement \"x = 1; SELECT 1\" cannot be used as a stand-alone SQL filter statement"},
        {u"1 = 1 ORDER BY a",
         "The statement \"1 = 1 ORDER BY a\" cannot be used as a stand-alone SQL filter statement"},
        // Positions count as in "SELECT * FROM x WHERE <condition>": 22 past the place in the condition.
        {u"x = = 1", "Syntax error at line 1 pos 27: "},
        {u"x = 1 AND", "Syntax error at line 1 pos 29: "},
        {u"x = 'open", "Invalid token: error at line 1 pos "},
        {u"nosuch = 1", "Unable to resolve the identifier"},
    };
    for (const auto& c : cases) {
        const Lines result = Filtered(*f, c.Condition);
        // Stops the test here if the size is wrong, because the checks below index the first line.
        ASSERT_EQ(result.size(), 1u) << os::Utf16ToUtf8(c.Condition);
        EXPECT_NE(result[0].find(c.Refusal), std::string::npos) << result[0];
        // A search from position 0 backwards can match just at the start, so this proves that the
        // line is a refusal and not a row containing the text.
        EXPECT_EQ(result[0].rfind("refused ", 0), 0u) << result[0];
    }
}

// A qualified column is the record's only when it names the table or the alias the filter was given.
TEST_F(FilterCheckTest, AQualifierMustNameTheFilteredTable) {
    auto f = FillF();
    Create(u"g", {{u"y", krtInt32}});
    auto g = Open(u"g");
    Insert(*g, {Variant(3)});
    const Lines tens{"10,1", "10,z"};
    const Lines refusedZz{
        "refused 15520: KorvidDB: Error in statement: Unable to resolve the identifier \"zz\".\"x\""};
    // Giving an alias does not retire the table's own name: one condition uses a.x and f.s
    // together. The qualifier is also checked inside a sub-query, where zz is refused and a finds
    // the record judged.
    const struct {
        std::u16string_view Condition, Alias;
        Lines Rows;
    } cases[] = {
        {u"f.x = 10", u"", tens},
        {u"F.x = 10", u"", tens},
        {u"\"f\".x = 10", u"", tens},
        {u"a.x = 10 AND f.s <> '1'", u"a", {"10,z"}},
        {u"zz.x = 10", u"", refusedZz},
        {u"zz.x = 10", u"a", refusedZz},
        {u"a.x = 10",
         u"",
         {"refused 15520: KorvidDB: Error in statement: Unable to resolve the identifier \"a\".\"x\""}},
        {u"EXISTS (SELECT * FROM g WHERE g.y = zz.x)", u"", refusedZz},
        {u"EXISTS (SELECT * FROM g WHERE g.y = a.x)", u"a", {"3,3"}},
    };
    for (const auto& c : cases) {
        Lines rows = Filtered(*f, c.Condition, c.Alias);
        // The refusal's text goes on with the position; its start is what tells.
        if (rows.size() == 1 && rows[0].starts_with("refused ") && c.Rows.size() == 1)
            rows[0].resize(std::min(rows[0].size(), c.Rows[0].size()));
        // Cutting the text cannot hide a wrong outcome. If a refusal came where the row 10,z was
        // expected, it would be cut to "refu" and still differ.
        EXPECT_EQ(rows, c.Rows) << os::Utf16ToUtf8(c.Condition) << " alias " << os::Utf16ToUtf8(c.Alias);
    }
}

// The reverse of a filter's rule: a filter drops a record whose condition is unknown, a constraint
// lets it in. So NULL >= 0 is stored and -1 >= 0 is refused.
TEST_F(FilterCheckTest, CheckFailsOnlyAFalseCondition) {
    Create(u"c", {{u"x", krtInt32}}, {}, {{u"nonneg", u"x >= 0"}});
    auto c = Open(u"c");
    EXPECT_EQ(InsertC(*c, Variant::Null()), 0u) << "unknown passes";
    EXPECT_EQ(InsertC(*c, Variant(0)), 0u);
    EXPECT_EQ(InsertC(*c, Variant(-1)), 9751u);
    // The refused record has left nothing in the table.
    EXPECT_EQ(Rows(*c), (Lines{"<null>", "0"}));
}

TEST_F(FilterCheckTest, CheckSubqueryReadsTheRecordUnderTest) {
    Create(u"k", {{u"y", krtInt32}});
    auto k = Open(u"k");
    Insert(*k, {Variant(1)});
    Insert(*k, {Variant(2)});
    Create(u"c", {{u"x", krtInt32}}, {}, {{u"known", u"EXISTS (SELECT * FROM k WHERE k.y = c.x)"}});
    auto c = Open(u"c");
    EXPECT_EQ(InsertC(*c, Variant(1)), 0u);
    EXPECT_EQ(InsertC(*c, Variant(3)), 9751u);
    EXPECT_EQ(InsertC(*c, Variant(2)), 0u);
    // The first record holds 1, which k knows, and 5 is not in k. Judging the stored value would
    // therefore let the update through.
    ASSERT_TRUE(c->First());
    c->FieldC(0)->SetValue(Variant(5));
    EXPECT_EQ(c->Update(), 9751u) << "the changed record is judged, not the stored one";
    EXPECT_EQ(Rows(*c), (Lines{"1", "2"}));
}

// INSERTING and UPDATING select the branch that counts. Inserting 50 passes and 150 does not, as
// 150 < 100 is false and the other branch needs an update.
TEST_F(FilterCheckTest, CheckSeesTheOldRecordOnAnUpdate) {
    Create(u"c", {{u"x", krtInt32}}, {},
           {{u"grows", u"(INSERTING AND x < 100) OR (UPDATING AND x > OLD$x)"}});
    auto c = Open(u"c");
    EXPECT_EQ(InsertC(*c, Variant(50)), 0u);
    EXPECT_NE(InsertC(*c, Variant(150)), 0u);
    ASSERT_TRUE(c->First());
    c->FieldC(0)->SetValue(Variant(40));
    EXPECT_NE(c->Update(), 0u) << "smaller than before";
    // The comparison is still with the stored 50, not with the refused 40. The value 400 passes
    // although it exceeds 100, since that limit belongs to the inserting branch.
    c->FieldC(0)->SetValue(Variant(400));
    EXPECT_EQ(c->Update(), 0u);
    EXPECT_EQ(Rows(*c), (Lines{"400"}));
}

TEST_F(FilterCheckTest, CheckReadsBlobs) {
    Create(u"b", {{u"m", krtBlobMemo}, {u"i", krtBlob}}, {}, {{u"ok", u"m IS NULL OR m <> 'bad'"}});
    auto b = Open(u"b");
    b->Insert();
    b->FieldC(0)->SetValue(Variant(u"fine"));
    EXPECT_EQ(b->PostNoDefaults(), 0u);
    b->Insert();
    b->FieldC(0)->SetValue(Variant(u"bad"));
    EXPECT_NE(b->PostNoDefaults(), 0u);
    b->Insert();
    EXPECT_EQ(b->PostNoDefaults(), 0u) << "an empty memo reads as NULL";
}

}  // namespace
}  // namespace kr
