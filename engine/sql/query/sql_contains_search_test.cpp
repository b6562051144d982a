// The SELECT's full-text search through its row builder: rows found through a full-text index kept by
// the table's record operations, and the queries the search refuses.
#include "engine/sql/query/select_test_support.h"
#include "engine/sql/tree/psm_stream.h"
#include "engine/storage/fulltext_test_support.h"
#include "platform/stream.h"

namespace kr {
namespace {

using os::Variant;
using test_select::SelectTest;

// The ordinary index ix_a on t gives the tests a name that exists but is no full-text index; it is
// refused with another message than a name that does not exist at all.
class ContainsSearchTest : public SelectTest {
  protected:
    ContainsSearchTest() {
        FillT(5);
        FillU();
        Open(u"t")->AddIndex(u"ix_a", idAll, false, {TkrIndexFieldDef(0, false, false, 0, 0, nbTop)}, u"");
    }
};

TEST_F(ContainsSearchTest, RefusesWhatTheSearchCannotServe) {
    // ix_a is no full-text index either, yet these cases expect the multi-table message: the
    // number of tables has to be checked before the kind of the index.
    const std::string multi = "CONTAINS search on multi-table queries is not currently supported";
    struct Case {
        const char16_t* Text;
        std::string Message;
    } cases[] = {
        {u"SELECT a FROM t WHERE CONTAINS(ix_a, 'red')",
         "The index \"ix_a\" is not a full-text index. Only full-text indices can be used in a CONTAINS "
         "clause"},
        {u"SELECT COUNT(*) FROM t WHERE CONTAINS(IX_A, 'red')",
         "The index \"IX_A\" is not a full-text index. Only full-text indices can be used in a CONTAINS "
         "clause"},
        {u"SELECT a FROM t WHERE CONTAINS(no_such, 'red')", "Unable to set active index to \"no_such\""},
        {u"SELECT t.a FROM t, u WHERE CONTAINS(ix_a, 'red')", multi},
        {u"SELECT t.a FROM t JOIN u ON t.a = u.a WHERE CONTAINS(ix_a, 'red')", multi},
        {u"SELECT b, COUNT(*) FROM t, u WHERE CONTAINS(ix_a, 'red') GROUP BY b", multi},
        {u"SELECT (CONTAINS(ix_a, 'red')) FROM t", "CONTAINS cannot be called in this context"},
        {u"SELECT a FROM t WHERE a IN (SELECT a FROM u WHERE (CONTAINS(ix_a, 'red')) = TRUE)",
         "Comparing the result of a CONTAINS phrases is currently not supported"},
        {u"SELECT a FROM t WHERE NOT CONTAINS(ix_a, 'red')",
         "Negating the result of a CONTAINS phrases is currently not supported"},
        {u"SELECT a FROM t WHERE CONTAINS(ix_a, 'red') OR a = 1",
         "Combining the result of a CONTAINS phrases using OR is currently not supported"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(os::Utf16ToUtf8(c.Text));
        EXPECT_NE(Error(c.Text).find(c.Message), std::string::npos) << Error(c.Text);
    }
}

// T(ID, Body, Title) with the full-text index "Body" over Body and Title, its words cut at blanks, whose
// main-index token index keeps its keys in the table's index ByToken.
class FullTextSearchTest : public SelectTest {
  protected:
    // The order matters: the token filter joins the index before the table is built from the
    // dictionary, and the rows are inserted after that, so that their index entries come from
    // record operations.
    FullTextSearchTest() {
        test::FulltextTable table;
        table.AddSearch();
        table.Index->AddTokenFilter(u"Blank");  // words cut at blanks
        EXPECT_EQ(Db->TableBuild(false, u"T", {}, table.Dictionary.get(), tsPersistent, false), 0u);
        auto t = Open(u"T");
        // The bodies are picked to tell the searches apart: row 5 has a word that begins with car
        // without being it, row 6 has no word, and row 7 holds a pre-composed letter outside
        // ASCII. Row id takes bodies[id - 1], and Title is NULL in all rows.
        const char16_t* bodies[] = {u"red car",    u"red bike", u"blue car", u"red car bike",
                                    u"green cart", u"",         u"caf\u00e9"};
        for (int32_t id = 1; id <= 7; ++id)
            Insert(*t, {Variant(id), Variant(bodies[id - 1]), Variant::Null()});
    }
    // The IDs aWhere selects, in ID order.
    std::vector<std::string> Ids(std::u16string_view aWhere) {
        return RunRows(u"SELECT ID FROM T WHERE " + std::u16string(aWhere) + u" ORDER BY ID");
    }
    using Expected = std::vector<std::string>;
};

// In the first case 'red' finds 1, 2, 4 and 'car' finds 1, 3, 4, so their AND leaves 1, 4, and OR
// 'bike' (2, 4) adds 2. NOT binds to the next term alone: NOT 'red' AND 'car' is 3, 5, 7 cut down
// to 3, where NOT over the whole AND would give 2, 3, 5, 7.
TEST_F(FullTextSearchTest, FindsTheRowsOfTheWordsTermsAndPrefixes) {
    struct Case {
        const char16_t* Where;
        Expected Ids;
    } cases[] = {
        {u"CONTAINS(ByToken, 'red' AND 'car' OR 'bike')", {"1", "2", "4"}},
        {u"CONTAINS(ByToken, 'red')", {"1", "2", "4"}},
        {u"CONTAINS(ByToken, 'red' AND NOT 'bike')", {"1"}},
        // Every indexed row without the word; the row without any word is in no index entry.
        {u"CONTAINS(ByToken, NOT 'red')", {"3", "5", "7"}},
        {u"CONTAINS(bytoken, NOT 'red' AND 'car')", {"3"}},
        {u"CONTAINS(ByToken, STARTS WITH 'car')", {"1", "3", "4", "5"}},
        {u"CONTAINS(ByToken, STARTS WITH 'car' AND NOT 'car')", {"5"}},
        {u"CONTAINS(ByToken, STARTS WITH '')", {"1", "2", "3", "4", "5", "7"}},
        // The index keeps its tokens pre-composed; a decomposed word finds them.
        {u"CONTAINS(ByToken, 'cafe\u0301')", {"7"}},
        {u"CONTAINS(ByToken, STARTS WITH 'cafe\u0301')", {"7"}},
        {u"CONTAINS(ByToken, 'ca')", {}},
        {u"CONTAINS(ByToken, 'truck' OR 'blue')", {"3"}},
        {u"CONTAINS(ByToken, 're' || 'd' AND 'car') AND ID > 1", {"4"}},
        {u"ID <> 4 AND (CONTAINS(ByToken, 'car')) IS TRUE", {"1", "3"}},
        {u"CONTAINS(ByToken, 'red' AND NULL OR 'blue')", {"3"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(os::Utf16ToUtf8(c.Where));
        EXPECT_EQ(Ids(c.Where), c.Ids);
    }
}

TEST_F(FullTextSearchTest, SearchesInsideAggregatesLimitsAndSubqueries) {
    EXPECT_EQ(RunRows(u"SELECT COUNT(*) FROM T WHERE CONTAINS(ByToken, 'car')"), Expected{"3"});
    EXPECT_EQ(RunRows(u"SELECT MAX(ID) FROM T WHERE CONTAINS(ByToken, 'red')"), Expected{"4"});
    // Integer division puts IDs 1 and 2 under b = 0 and ID 4 under b = 1, so the counts are 2 and
    // 1.
    EXPECT_EQ(RunRows(u"SELECT b, COUNT(*) FROM (SELECT ID / 4 AS b FROM T WHERE CONTAINS(ByToken, 'red')) x "
                      u"GROUP BY b ORDER BY b"),
              (Expected{"0,2", "1,1"}));
    // The limit has to be taken after the sort: the hits 1, 2, 4 in descending order give 4, 2.
    EXPECT_EQ(RunRows(u"SELECT TOP 2 ID FROM T WHERE CONTAINS(ByToken, 'red') ORDER BY ID DESC"),
              (Expected{"4", "2"}));
    EXPECT_EQ(
        RunRows(
            u"SELECT ID FROM T WHERE ID IN (SELECT ID FROM T WHERE CONTAINS(ByToken, 'bike')) ORDER BY ID"),
        (Expected{"2", "4"}));
    // Title is NULL in the three hits, and NULLs count as equal when grouping, so they form one
    // group.
    EXPECT_EQ(RunRows(u"SELECT Title, COUNT(*) FROM T WHERE CONTAINS(ByToken, 'red') GROUP BY Title"),
              Expected{"<null>,3"});
    // A statement that cannot search refuses the predicate before it changes anything.
    EXPECT_NE(Error(u"DELETE FROM T WHERE CONTAINS(ByToken, 'red')")
                  .find("CONTAINS cannot be called in this context"),
              std::string::npos);
    // All seven rows are still there, so the refused DELETE removed none.
    EXPECT_EQ(RunRows(u"SELECT COUNT(*) FROM T"), Expected{"7"});
    // A changed row is found by its new words only.
    EXPECT_EQ(RunRows(u"UPDATE T SET Body = 'blue bike' WHERE ID = 1"), Expected{"(no cursor)"});
    // Row 1 went from 'red car' to 'blue bike': it joins 2 and 4 here and drops out of the search
    // below.
    EXPECT_EQ(Ids(u"CONTAINS(ByToken, 'bike')"), (Expected{"1", "2", "4"}));
    EXPECT_EQ(Ids(u"CONTAINS(ByToken, 'red' AND 'car')"), Expected{"4"});
}

// A lost prefix mark would show: 'bi' as a whole word matches no row, so of 2, 3, 4 just row 3,
// found by 'blue', would be left.
TEST_F(FullTextSearchTest, ACopiedOrStoredSearchKeepsItsPrefixes) {
    const std::u16string text =
        u"SELECT ID FROM T WHERE CONTAINS(ByToken, STARTS WITH 'bi' OR 'blue') ORDER BY ID";
    // The text is run anew in each pass, so the second copy is made from the text's own statement
    // and not from the first pass's copy.
    for (const bool stored : {false, true}) {
        SCOPED_TRACE(stored ? "stored" : "cloned");
        ASSERT_EQ(RunRows(text), (Expected{"2", "3", "4"}));
        TkrSqlBlock& block = Compiled->Block();
        std::unique_ptr<TkrSqlNode> copy;
        if (stored) {
            os::BytesStream written;
            TkrSqlPSMWriter writer(written);
            writer.WriteNode(*block.Statement(0));
            os::BytesStream stream(written.Bytes());
            TkrSqlPSMReader reader(stream);
            copy = reader.ReadNode(&block);
        } else {
            copy = block.Statement(0)->Clone(&block);
        }
        ASSERT_TRUE(copy->Is<TkrSqlRootNode>());
        // The original statement goes before the copy is put in, so the second run has only the
        // copy to work from.
        block.Clear();
        // The static cast relies on the root type asserted above; release passes the ownership on,
        // so the node keeps a single owner.
        block.AddStatement(std::unique_ptr<TkrSqlRootNode>(static_cast<TkrSqlRootNode*>(copy.release())));
        auto result = RunAgain();
        ASSERT_NE(result, nullptr);
        EXPECT_EQ(Rows(*result), (Expected{"2", "3", "4"}));
    }
}

}  // namespace
}  // namespace kr
