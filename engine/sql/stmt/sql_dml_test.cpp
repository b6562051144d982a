// INSERT, UPDATE and DELETE run from SQL text against a local engine, with the tables they change read
// back through a SELECT.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/foundation/memory_stream.h"
#include "engine/server/server_session.h"
#include "engine/sql/query/select_test_support.h"
#include "engine/sql/stmt/sql_insert.h"
#include "engine/sql/stmt/sql_update_delete.h"
#include "engine/sql/tree/psm_stream.h"

namespace kr {
namespace {

using os::Variant;
using test_sql::Column;
using test_sql::RaisedCode;
using test_sql::RaisedMessage;

// Two kinds of failure need telling apart here. Binding, type and column count errors are raised
// as exceptions and are read through ExecError, while a row that breaks a CHECK comes back as a
// non-zero Code from Exec. Tests then read the table back, because a count alone does not show
// which rows were kept.
class DmlTest : public test_select::SelectTest {
  protected:
    // Affected starts at -1, a value no real count has, so a run that never set it cannot pass for
    // one that changed 0 rows.
    struct Outcome {
        uint32_t Code = 0;
        int32_t Affected = -1;
    };

    // d(a INT, b INT DEFAULT 7, s VARCHAR(8) DEFAULT 'dflt').
    void CreateD() {
        // Column a gets no default, so an INSERT that leaves it out stores NULL, while b and s
        // fall back to 7 and 'dflt'. The tests rely on that difference.
        auto defs = std::make_unique<TkrSqlFieldDefList>();
        TkrSqlFieldDefArgs a;
        a.aName = u"a";
        defs->AddField(a);
        TkrSqlFieldDefArgs b;
        b.aName = u"b";
        b.aDefaultType = dtLiteral;
        b.aDefaultValue = Variant(7);
        defs->AddField(b);
        TkrSqlFieldDefArgs s;
        s.aName = u"s";
        s.aType = krtNullString;
        s.aUnit = 8;
        s.aDefaultType = dtLiteral;
        s.aDefaultValue = Variant(u"dflt");
        defs->AddField(s);
        TkrSqlTableCreateOptions options;
        Proxy->CreateTable(nullptr, u"d", *defs, {}, options, {}, {}, {});
    }

    // aParameters sets the parameter values of the compiled text.
    Outcome Exec(std::u16string_view aText, const std::function<void(TkrSqlBlock&)>& aParameters = {}) {
        // Compiled belongs to the fixture, so each call replaces the text compiled by the call
        // before. What lives in the session carries over: an open transaction or a session option
        // set earlier still applies to the next Exec. Owner statement and database are set on the
        // block before parameters are filled in and before it runs.
        Compiled = krCompileSql(aText);
        TkrSqlBlock& block = Compiled->Block();
        block.SetOwnerStatement(Statement, Proxy.get());
        block.SetDatabase(Proxy.get());
        if (aParameters) aParameters(block);
        TkrSqlContext context(Proxy.get(), os::Now(), nullptr);
        TkrAbstractCursor* cursor = nullptr;
        Outcome outcome;
        int32_t read = 0;
        outcome.Code = block.Execute(&context, false, cursor, outcome.Affected, read);
        if (cursor != nullptr) cursor->Free();
        return outcome;
    }
    std::string ExecError(std::u16string_view aText,
                          const std::function<void(TkrSqlBlock&)>& aParameters = {}) {
        // Exec's Outcome is dropped here, so a failure that is only returned as a code does not
        // show. When no exception comes, the answer is the text "(nothing raised)", which tests
        // can compare against.
        return os::Utf16ToUtf8(RaisedMessage([&] { Exec(aText, aParameters); }));
    }
    // There is no ORDER BY, so expected lines list rows in the order the table gives them. Columns
    // are joined by commas and NULL reads as <null>.
    std::vector<std::string> All(std::u16string_view aTable) {
        return RunRows(u"SELECT * FROM " + std::u16string(aTable));
    }
};

using Lines = std::vector<std::string>;

// A column list may name more columns than there are values: with (a, b) and the single value 1, b
// is filled with 7. An explicit NULL is different from a missing value, so the third column of the
// row with a = 2 stays NULL instead of becoming 'dflt'. Values follow the order of the list, not
// of the table, so (s, a) with ('x', 3) gives 3,7,x.
TEST_F(DmlTest, InsertSourcesAndDefaults) {
    CreateD();
    EXPECT_EQ(Exec(u"INSERT INTO d DEFAULT VALUES").Affected, 1);
    EXPECT_EQ(Exec(u"INSERT INTO d (a, b) VALUES (1)").Affected, 1) << "b keeps its default";
    EXPECT_EQ(Exec(u"INSERT INTO d VALUES (2, DEFAULT, NULL)").Affected, 1);
    EXPECT_EQ(Exec(u"INSERT INTO d (s, a) VALUES ('x', 3), ('y', 4)").Affected, 2);
    EXPECT_EQ(All(u"d"), (Lines{"<null>,7,dflt", "1,7,dflt", "2,7,<null>", "3,7,x", "4,7,y"}));
}

// Without a column list the source must match all three columns of d, so one value or a one-column
// query is refused. With a list, only a surplus is an error, such as 2 values for 1 column.
TEST_F(DmlTest, ValueCountsMustFitTheTargetColumns) {
    CreateD();
    const struct {
        std::u16string_view Text;
        const char* Message;
    } cases[] = {
        {u"INSERT INTO d VALUES (1)",
         "Error in INSERT statement:Source table expression's column count does not match target table"},
        {u"INSERT INTO d (a) VALUES (1, 2)",
         "Column number mismatch. Source has more columns than target (2 vs 1)"},
        {u"INSERT INTO d SELECT a FROM d",
         "Error in INSERT statement:Source table expression's column count does not match target table"},
    };
    for (const auto& c : cases) {
        // Each text runs twice, once for the code and once for the message, so the emptiness check
        // after the loop covers both attempts.
        EXPECT_EQ(RaisedCode([&] { Exec(c.Text); }), 9985u) << os::Utf16ToUtf8(c.Text);
        EXPECT_EQ(ExecError(c.Text), c.Message);
    }
    EXPECT_TRUE(All(u"d").empty());
    // Positions in messages count from 1: the table name begins at character 13 of the text, and
    // zz in the next case at character 19.
    EXPECT_EQ(ExecError(u"INSERT INTO nosuch VALUES (1)"),
              "Error in statement: Unable to open table: \"nosuch\"  at line 1, pos 13");
    EXPECT_EQ(ExecError(u"INSERT INTO d (a, zz) VALUES (1, 2)"),
              "Error in statement: Unknown column: zz at line 1, pos 19");
}

// The CHECK x >= 0 accepts 1 and refuses -1, and the statement must then report 0 rows, not the 1
// already written. In the UPDATE, NULL - 1 stays NULL and passes, then 0 - 1 gives -1 and fails,
// so both rows must read as before.
TEST_F(DmlTest, AFailingRowRollsTheWholeStatementBack) {
    Create(u"c", {{u"x", krtInt32}}, {}, {{u"nonneg", u"x >= 0"}});
    const Outcome outcome = Exec(u"INSERT INTO c VALUES (1), (-1)");
    EXPECT_NE(outcome.Code, 0u);
    EXPECT_EQ(outcome.Affected, 0);
    EXPECT_TRUE(All(u"c").empty()) << "the first row went with the second";
    EXPECT_EQ(Exec(u"INSERT INTO c VALUES (NULL), (0)").Affected, 2) << "an unknown CHECK passes";
    const Outcome update = Exec(u"UPDATE c SET x = x - 1");
    EXPECT_NE(update.Code, 0u);
    EXPECT_EQ(update.Affected, 0);
    EXPECT_EQ(All(u"c"), (Lines{"<null>", "0"})) << "the row changed before the failing one is back too";
}

TEST_F(DmlTest, TypeRulesOfValuesAndSetItems) {
    CreateD();
    EXPECT_EQ(ExecError(u"INSERT INTO d (a) VALUES ('abc')"),
              "Type mismatch: The source value type (CHARACTER) and the target site type (column: a, "
              "[INTEGER]) are "
              "not assignment compatible");
    EXPECT_EQ(Exec(u"INSERT INTO d (a, s) VALUES (1, '5')").Affected, 1);
    // The SET item's expression is matched to the column's type when the statement binds.
    EXPECT_EQ(ExecError(u"UPDATE d SET b = s"), "Error in statement: Type mismatch at line 1, pos 18 [ s]");
    EXPECT_EQ(ExecError(u"UPDATE d SET a = 'abc'"),
              "Error in statement: Type mismatch at line 1, pos 18 ['abc']");
    EXPECT_EQ(All(u"d"), (Lines{"1,7,5"}));
    // The option is set on the session and holds for every later Exec in this test, so the strict
    // cases have to come first. With it on, the text '12' is converted for the integer column, and
    // b takes 5 from the '5' stored in s.
    ASSERT_EQ(Session->esoOptionSet(u"NONSTRICTASSIGNMENT", u"1"), 0u);
    EXPECT_EQ(Exec(u"INSERT INTO d (a) VALUES ('12')").Affected, 1);
    EXPECT_EQ(Exec(u"UPDATE d SET b = s WHERE a = 1").Affected, 1);
    EXPECT_EQ(All(u"d"), (Lines{"1,5,5", "12,7,dflt"}));
    EXPECT_EQ(Exec(u"UPDATE d SET b = '9' WHERE a = 12").Affected, 1) << "a text literal under the same rule";
    EXPECT_EQ(All(u"d"), (Lines{"1,5,5", "12,9,dflt"}));
}

TEST_F(DmlTest, ParametersWidenTheStrictRule) {
    Create(u"p", {{u"d", krtDate}, {u"n", krtInt32}, {u"g", krtGuid}});
    const auto values = [](const Variant& aDate, const Variant& aNumber, const Variant& aGuid,
                           TkrFieldType aNumberType) {
        // Capturing by value copies the variants, so the returned function does not depend on
        // temporaries such as Variant::Null() passed to values.
        return [=](TkrSqlBlock& aBlock) {
            // Parameters are numbered from 0. The last argument states the type separately from
            // the value, which lets a NULL be declared as text for the integer column n.
            aBlock.SetParameter(0, aDate, nullptr, krtDateTime);
            aBlock.SetParameter(1, aNumber, nullptr, aNumberType);
            aBlock.SetParameter(2, aGuid, nullptr, krtWideString);
        };
    };
    const Variant guid(u"{8E2D7F36-A51F-4D6E-9C0B-7E2A9F41B3C8}");
    const Variant noon = Variant::FromDate(45000.5);
    EXPECT_EQ(
        Exec(u"INSERT INTO p VALUES (?, ?, ?)", values(noon, Variant::Null(), guid, krtNullString)).Affected,
        1)
        << "TIMESTAMP into DATE, text into GUID and a NULL of another type";
    EXPECT_EQ(ExecError(u"INSERT INTO p (n) VALUES ('5')"),
              "Type mismatch: The source value type (CHARACTER) and the target site type (column: n, "
              "[INTEGER]) are "
              "not assignment compatible")
        << "a literal has no such leeway";
    // The only change from the accepted call is the value: NULL becomes '5' under the same text
    // type. The leeway for n therefore depends on the parameter being NULL, not on its being a
    // parameter.
    EXPECT_NE(ExecError(u"INSERT INTO p VALUES (?, ?, ?)", values(noon, Variant(u"5"), guid, krtNullString)),
              "(nothing raised)")
        << "a parameter with a value keeps the strict rule";
    EXPECT_EQ(RunRows(u"SELECT n FROM p"), (Lines{"<null>"}));
}

// Every right side must be computed from the old row before anything is written. Row (4,1) becomes
// (1,4); if a were stored first, b would read the new a and the row would end as (1,1).
TEST_F(DmlTest, UpdateSwapsDefaultsAndCounts) {
    FillT(6);  // t(a, b, s): a = 1..6, b = a % 3
    EXPECT_EQ(Exec(u"UPDATE t SET a = b, b = a WHERE a >= 4").Affected, 3);
    EXPECT_EQ(RunRows(u"SELECT a, b FROM t"), (Lines{"1,1", "2,2", "3,0", "1,4", "2,5", "0,6"}));
    EXPECT_EQ(Exec(u"UPDATE t SET a = a + 10 WHERE b > 3").Affected, 3);
    EXPECT_EQ(RunRows(u"SELECT a FROM t"), (Lines{"1", "2", "3", "11", "12", "10"}));
    EXPECT_EQ(Exec(u"UPDATE t SET s = NULL WHERE a = 3").Affected, 1);
    // A condition that matches nothing is a success with a count of 0, not an error.
    EXPECT_EQ(Exec(u"UPDATE t SET a = 0 WHERE a > 100").Affected, 0);
    EXPECT_EQ(ExecError(u"UPDATE t SET zz = 1"), "Error in statement: Unknown column: zz at line 1, pos 14");
    // The position points at the column part of the name: u stands at 26 and c at 28.
    EXPECT_EQ(ExecError(u"UPDATE t SET a = 1 WHERE u.c = 1"),
              "Error in statement: Unable to resolve the identifier \"u\".\"c\" at line 1, pos 28");

    CreateD();
    Exec(u"INSERT INTO d VALUES (1, 2, 'x')");
    EXPECT_EQ(Exec(u"UPDATE d SET b = DEFAULT, s = DEFAULT").Affected, 1);
    EXPECT_EQ(All(u"d"), (Lines{"1,7,dflt"})) << "DEFAULT writes the default, not NULL";
}

// Adding 1 moves a row forward in the index on a. If the scan met moved rows again, 3 would become
// 4, be found once more and keep climbing. A count of 4 and the values 4, 5, 6, 7 show that each
// matching row was changed once.
TEST_F(DmlTest, RowsMovedInTheIndexOfTheConditionChangeOnce) {
    FillT(6);
    // Field 0 is a, the column that the conditions test and the UPDATE writes.
    Open(u"t")->AddIndex(u"t_a", idAll, false, {TkrIndexFieldDef(0, false, false, 0, 0, nbTop)}, u"");
    EXPECT_EQ(Exec(u"UPDATE t SET a = a + 1 WHERE a > 2").Affected, 4);
    EXPECT_EQ(RunRows(u"SELECT a FROM t"), (Lines{"1", "2", "4", "5", "6", "7"}));
    EXPECT_EQ(Exec(u"DELETE FROM t WHERE a >= 5").Affected, 3);
    EXPECT_EQ(RunRows(u"SELECT a FROM t"), (Lines{"1", "2", "4"}));
}

// With b = a % 3, the rows having b = 1 are a = 1 and a = 4. The alias form then removes 3,
// leaving 2 and 5 for the unconditional DELETE. Running that again on the empty table succeeds
// with 0.
TEST_F(DmlTest, DeleteReportsItsCount) {
    FillT(5);
    EXPECT_EQ(Exec(u"DELETE FROM t WHERE b = 1").Affected, 2);
    EXPECT_EQ(RunRows(u"SELECT a FROM t"), (Lines{"2", "3", "5"}));
    EXPECT_EQ(Exec(u"DELETE FROM t AS x WHERE x.a = 3").Affected, 1);
    EXPECT_EQ(Exec(u"DELETE FROM t").Affected, 2);
    EXPECT_EQ(Exec(u"DELETE FROM t").Affected, 0);
}

TEST_F(DmlTest, NoProcessingModeRefusesBeforeTouchingTheTable) {
    CreateD();
    const struct {
        std::u16string_view Statement;
        const char* Message;
    } cases[] = {
        {u"INSERT INTO d VALUES (1, 2, 'x')", "INSERT INTO not supported in no processing mode"},
        {u"UPDATE d SET a = 1", "UPDATE not supported in no processing mode"},
        {u"DELETE FROM d", "DELETE FROM not supported in no processing mode"},
    };
    // The option is written in front of the statement in the same text. The refusal is raised as
    // an exception, so ExecError sees it, and the read after the loop shows that the INSERT stored
    // nothing.
    for (const auto& c : cases)
        EXPECT_EQ(ExecError(u"#OPT ::statement::NO_PROCESSING = '1' " + std::u16string(c.Statement)),
                  c.Message);
    EXPECT_TRUE(All(u"d").empty());
}

// Each statement's own transaction must not become final while an explicit one is open. The
// ROLLBACK has to undo both the new row 2 and the deletion of row 1, which leaves just 1.
TEST_F(DmlTest, ImplicitTransactionsNestInsideAnExplicitOne) {
    CreateD();
    Exec(u"INSERT INTO d (a) VALUES (1)");
    EXPECT_EQ(
        Exec(u"START TRANSACTION; INSERT INTO d (a) VALUES (2); DELETE FROM d WHERE a = 1; ROLLBACK").Code,
        0u);
    EXPECT_EQ(RunRows(u"SELECT a FROM d"), (Lines{"1"}));
    // A statement that fails inside the explicit transaction takes back its own rows only.
    Create(u"c", {{u"x", krtInt32}}, {}, {{u"nonneg", u"x >= 0"}});
    // (The DELETE keeps the two INSERTs apart: next to each other they would be one statement.)
    EXPECT_NE(Exec(u"START TRANSACTION; INSERT INTO c VALUES (5); DELETE FROM c WHERE x = 9; "
                   u"INSERT INTO c VALUES (6), (-1)")
                  .Code,
              0u);
    // The transaction was started by the previous Exec and is still open after its last statement
    // failed. Committing it keeps 5, while 6 was already taken back together with -1.
    EXPECT_EQ(Exec(u"COMMIT").Code, 0u);
    EXPECT_EQ(All(u"c"), (Lines{"5"}));
}

// FillT(3) gives (1,1), (2,2) and (3,0), so a > 1 copies the last two, and s, which is not in the
// column list, takes its default.
TEST_F(DmlTest, InsertFromAQueryChecksTheResultColumns) {
    FillT(3);
    CreateD();
    EXPECT_EQ(Exec(u"INSERT INTO d (a, b) SELECT a, b FROM t WHERE a > 1").Affected, 2);
    EXPECT_EQ(RunRows(u"SELECT a, b, s FROM d"), (Lines{"2,2,dflt", "3,0,dflt"}));
    // The types come from the result's columns, so a first row of NULL does not hide a text column.
    Exec(u"UPDATE t SET s = NULL WHERE a = 1");
    // Column numbers in this message count from 0, unlike the positions in the text.
    EXPECT_EQ(
        ExecError(u"INSERT INTO d (a) SELECT s FROM t"),
        "Error in statement: The type for source column 0 (column name \"s\") is incompatible with the type "
        "for  target column 0 (column name \"a\")");
}

TEST_F(DmlTest, DoubleIntoDecimalRoundsInDecimal) {
    Create(u"m", {{u"v", krtBCD, 10, 2}});
    EXPECT_EQ(
        Exec(u"INSERT INTO m VALUES (CAST(1.005 AS DOUBLE PRECISION)), (CAST(-2.675 AS DOUBLE PRECISION))")
            .Affected,
        2);
    EXPECT_EQ(All(u"m"), (Lines{"1.01", "-2.68"}));
}

// Merging happens while the text is compiled; nothing is executed here. The first two INSERTs
// share table and column list, so their 1 + 2 value lists become one statement of 3, and five
// INSERTs end up as four statements. Merged rows also succeed or fail together, since a failing
// row takes back its whole statement.
TEST_F(DmlTest, ConsecutiveInsertsOfOneTableBecomeOneStatement) {
    CreateD();
    auto compiled = krCompileSql(
        u"INSERT INTO d (a) VALUES (1); INSERT INTO d (a) VALUES (2), (3); INSERT INTO d (b) VALUES (4); "
        u"INSERT INTO other.d (b) VALUES (5); INSERT INTO d (b) VALUES (:p)");
    const TkrSqlBlock& block = compiled->Block();
    ASSERT_EQ(block.StatementCount(), 4) << "different columns, another database and a parameter stay apart";
    EXPECT_EQ(static_cast<TkrSqlINSERT*>(block.Statement(0))->ValueListList()->Count(), 3);
    EXPECT_EQ(os::Utf16ToUtf8(block.Statement(0)->ToString()),
              "INSERT INTO d(a) VALUES ( 1),\r\n( 2),\r\n( 3)");
}

TEST_F(DmlTest, AnIdleStatementLetsItsTableGoWhenAskedTo) {
    CreateD();
    FillT(2);
    auto insert = krCompileSql(u"INSERT INTO d (a) VALUES (1)");
    auto update = krCompileSql(u"UPDATE t SET a = 5");
    // The two compiled texts are kept in locals instead of going through Exec, which would replace
    // the first when the second is compiled. Both have to be alive and idle when the tables are
    // deleted.
    for (auto* compiled : {insert.get(), update.get()}) {
        TkrSqlBlock& block = compiled->Block();
        block.SetOwnerStatement(Statement, Proxy.get());
        block.SetDatabase(Proxy.get());
        TkrSqlContext context(Proxy.get(), os::Now(), nullptr);
        TkrAbstractCursor* cursor = nullptr;
        int32_t affected = 0, read = 0;
        ASSERT_EQ(block.Execute(&context, false, cursor, affected, read), 0u);
    }
    // Both statements keep their tables open between executions; deleting a table asks them to close.
    EXPECT_EQ(Proxy->DeleteTableEx(u"d"), 0u);
    EXPECT_EQ(Proxy->DeleteTableEx(u"t"), 0u);
}

// These texts are compiled but never run, so the tables need not exist and three values for two
// columns do no harm. Reading back what the writer stored, and cloning, must each give a tree
// equal to the original.
TEST_F(DmlTest, TextAndStreamFormsRoundTrip) {
    for (std::u16string_view text :
         {u"INSERT INTO d (a, b) VALUES (1, DEFAULT, NULL)", u"INSERT INTO d DEFAULT VALUES",
          u"INSERT INTO d SELECT a FROM t", u"UPDATE t AS x SET a = DEFAULT, b = NULL, s = 'q' WHERE x.a > 1",
          u"DELETE FROM db.t WHERE a = 1"}) {
        auto compiled = krCompileSql(text);
        TkrSqlRootNode& statement = *compiled->Block().Statement(0);
        TkrMemoryStream stream;
        TkrSqlPSMWriter writer(stream);
        writer.WriteNode(statement);
        // The reader starts at the stream's current position, which is at the end after writing.
        stream.SetPosition(0);
        TkrSqlPSMReader reader(stream);
        std::unique_ptr<TkrSqlNode> copy = reader.ReadNode(nullptr);
        EXPECT_TRUE(copy->Equals(statement)) << os::Utf16ToUtf8(text);
        EXPECT_EQ(copy->ToString(), statement.ToString());
        EXPECT_TRUE(statement.Clone(nullptr)->Equals(statement));
    }
    auto update = krCompileSql(u"UPDATE t SET a = DEFAULT, b = NULL WHERE a > 1");
    // The text is built from the tree, not copied from the source, so its spacing is its own: a
    // space before the comma after DEFAULT and two spaces around WHERE.
    EXPECT_EQ(os::Utf16ToUtf8(update->Block().Statement(0)->ToString()),
              "UPDATE t SET a = DEFAULT , b = NULL  WHERE  a > 1");
}

}  // namespace
}  // namespace kr
