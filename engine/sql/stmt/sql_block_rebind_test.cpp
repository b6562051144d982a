// A prepared text whose statements change the schema, executed again after the schema was changed
// between its executions: every statement of each execution sees the tables as they stand when it runs,
// and answers what a fresh preparation of the same text answers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/foundation/memory_stream.h"
#include "engine/sql/proxy/sql_proxy_test_support.h"
#include "engine/sql/stmt/sql_statement.h"

namespace kr {
namespace {

using namespace kr::test_sql;

class BlockRebindTest : public ProxyFixture {
  protected:
    // A second session on the same folder, for the changes another client makes.
    BlockRebindTest() {
        EXPECT_EQ(Engine->SessionOpen(OtherSession, u"v", u"", u"", 5000), 0u);
        EXPECT_EQ(OtherSession->DatabaseOpen(OtherDb, u"Path", Text(Dir.Path()), nullptr, omReadWrite,
                                             smShared, 5000),
                  0u);
    }
    ~BlockRebindTest() override {
        for (TkrAbstractStatement* statement : Statements) statement->Free();
        if (OtherSession != nullptr) OtherSession->Free();
    }
    TkrSqlStatement* Prepared(std::u16string_view aText, TkrAbstractDatabase* aDatabase = nullptr) {
        TkrAbstractStatement* allocated = nullptr;
        EXPECT_EQ((aDatabase != nullptr ? aDatabase : Db)->StatementAlloc(allocated, 0), 0u);
        auto* statement = static_cast<TkrSqlStatement*>(allocated);
        Statements.push_back(statement);
        TkrMemoryStream reply;
        EXPECT_EQ(statement->Prepare(stQuery, aText, &reply), 0u)
            << os::Utf16ToUtf8(aText) << ": "
            << (reply.Size() > 0 ? os::Utf16ToUtf8(krReadSqlFailureReply(reply)) : "");
        return statement;
    }
    // The rows of the cursor an execution hands out ("(no cursor)" without one), or the failure text.
    static std::vector<std::string> Execute(TkrSqlStatement* aStatement, TkrOpenMode aMode = omReadOnly) {
        TkrMemoryStream reply;
        TkrAbstractCursor* cursor = nullptr;
        if (const uint32_t code = aStatement->Exec(cursor, aMode, &reply); code != 0) {
            // Nothing prepared: no failure text comes back.
            if (reply.Size() == 0) return {"error: code " + std::to_string(code)};
            reply.SetPosition(0);
            // The text without the exception data that travels after it.
            const std::string text = os::Utf16ToUtf8(krReadSqlFailureReply(reply));
            return {"error: " + text.substr(0, text.find("<[--"))};
        }
        if (cursor == nullptr) return {"(no cursor)"};
        TkrSqlTableProxy result(nullptr, nullptr, static_cast<TkrSqlAbstractCursor*>(cursor), u"", u"",
                                somReadOnly, false);
        return Rows(result);
    }
    // Runs aText on a statement of its own, freed afterwards; answers its failure text, empty when it
    // succeeded.
    std::string Run(std::u16string_view aText, TkrAbstractDatabase* aDatabase = nullptr) {
        TkrSqlStatement* statement = Prepared(aText, aDatabase);
        const std::vector<std::string> outcome = Execute(statement);
        std::erase(Statements, statement);
        statement->Free();
        return !outcome.empty() && outcome[0].starts_with("error: ") ? outcome[0] : "";
    }

    std::vector<TkrAbstractStatement*> Statements;
    TkrAbstractSession* OtherSession = nullptr;
    TkrAbstractDatabase* OtherDb = nullptr;
};

using Answer = std::vector<std::string>;

struct ChangedSchemaCase {
    const char16_t* Setup;    // run once before the text is prepared
    const char16_t* Text;     // prepared once, executed twice
    Answer First;             // what the first execution answers
    const char16_t* Between;  // run between the two executions (when not empty)
    bool ByOtherSession;      // Between runs in the other session
    Answer Second;            // what the second answers: what a fresh preparation of the text answers
};

TEST_F(BlockRebindTest, EachExecutionBindsToTheSchemaAsItStandsWhenTheStatementRuns) {
    const Answer unknownG{"error: KorvidDB: Error in statement: Unable to open table: \"g\" [no error code]"};
    const ChangedSchemaCase cases[] = {
        // The index the block makes is there again for the query of the second execution.
        {u"CREATE TABLE t (a INT, b INT); INSERT INTO t VALUES (3, 30); INSERT INTO t VALUES (4, 40)",
         u"CREATE INDEX ia ON t (a); SELECT b FROM t WHERE a = 3",
         {"30"},
         u"DROP INDEX t.ia",
         true,
         {"30"}},
        // A query before the schema change gives up its table to it.
        {u"",
         u"SELECT b FROM t WHERE a = 4; CREATE INDEX ib ON t (b); SELECT a FROM t WHERE b = 40",
         {"4"},
         u"DROP INDEX t.ib",
         false,
         {"4"}},
        // A query expression of two queries, and a DELETE, after the schema change.
        {u"",
         u"CREATE INDEX iu ON t (b); DELETE FROM t WHERE b = 50; SELECT a FROM t WHERE b = 30 UNION SELECT a "
         u"FROM t "
         u"WHERE b = 40",
         {"3", "4"},
         u"DROP INDEX t.iu",
         true,
         {"3", "4"}},
        // The statements after CREATE TABLE name a table that does not stand when the text is prepared.
        {u"",
         u"CREATE TABLE n (a INT); INSERT INTO n VALUES (7); SELECT a FROM n",
         {"7"},
         u"DROP TABLE n",
         false,
         {"7"}},
        // SELECT * takes the columns the table has when it runs.
        {u"CREATE TABLE w (a INT); INSERT INTO w VALUES (1)",
         u"ALTER TABLE w ADD c INT; UPDATE w SET c = a + 1; SELECT * FROM w",
         {"1,2"},
         u"ALTER TABLE w DROP c",
         true,
         {"1,2"}},
        // A temporary table made and read by the block: the statement's own, it stays with the statement.
        {u"",
         u"CREATE TABLE #x (a INT); INSERT INTO #x VALUES (9); SELECT a FROM #x",
         {"9"},
         u"",
         false,
         {"error: KorvidDB: Temporary table \"#x\" already exists [no error code]"}},
        // A table made by SELECT INTO.
        {u"", u"SELECT a INTO y FROM t WHERE b = 30; SELECT a FROM y", {"3"}, u"DROP TABLE y", false, {"3"}},
        // The same inside a compound statement.
        {u"",
         u"BEGIN CREATE TABLE q (a INT); INSERT INTO q VALUES (8); SELECT a FROM q; END",
         {"8"},
         u"DROP TABLE q",
         false,
         {"8"}},
        // A dropped table is reported by the statement that names it; no rows of the old table come back.
        {u"CREATE TABLE g (a INT); INSERT INTO g VALUES (5)",
         u"CREATE INDEX ig ON g (a); SELECT a FROM g",
         {"5"},
         u"DROP TABLE g",
         true,
         unknownG},
    };
    for (const ChangedSchemaCase& c : cases) {
        SCOPED_TRACE(os::Utf16ToUtf8(c.Text));
        if (*c.Setup != 0) {
            ASSERT_EQ(Run(c.Setup), "");
        }
        TkrSqlStatement* statement = Prepared(c.Text);
        EXPECT_EQ(Execute(statement), c.First);
        if (*c.Between != 0) {
            ASSERT_EQ(Run(c.Between, c.ByOtherSession ? OtherDb : Db), "");
        }
        EXPECT_EQ(Execute(statement), c.Second);
    }
}

TEST_F(BlockRebindTest, ALiveResultOutlivesTheBindingsTheBlockGivesUp) {
    ASSERT_EQ(
        Run(u"CREATE TABLE t (a INT, b INT); INSERT INTO t VALUES (3, 30); INSERT INTO t VALUES (4, 40)"),
        "");
    TkrSqlStatement* statement = Prepared(u"CREATE INDEX ia ON t (a); SELECT b FROM t WHERE a = 3");
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        // The live cursor reads the table itself: the selected column comes first.
        const std::vector<std::string> rows = Execute(statement, omReadWrite);
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_TRUE(rows[0].starts_with("30,")) << rows[0];
        ASSERT_EQ(Run(u"DROP INDEX t.ia", OtherDb), "");
    }
}

}  // namespace
}  // namespace kr
