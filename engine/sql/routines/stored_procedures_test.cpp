// Stored procedures and CALL from SQL text against a local engine: CREATE PROCEDURE with its refusals and
// its catalog row, IN, OUT and INOUT parameters, the checks of CALL, a procedure's result cursor, the
// depth limit and procedures that survive a restart of the engine.
#include "engine/sql/routines/stored_procedures.h"

#include <gtest/gtest.h>

#include "engine/sql/ddl/ddl_catalog.h"
#include "engine/sql/query/select_test_support.h"
#include "engine/sql/routines/call_statement.h"
#include "engine/sql/routines/stored_functions.h"
#include "engine/sql/routines/stored_routine_resolver.h"

namespace kr {
namespace {

using Lines = std::vector<std::string>;
using NameList = std::vector<std::u16string>;
using test_local::Text;
using test_sql::RaisedMessage;

// Each test of this fixture gets a database of its own with three tables and drives it through SQL
// text. Exec runs a text and returns its rows, ExecError returns the message of a text that must
// fail, and Procedures lists what the catalog holds. Variables live only as long as one Exec, so a
// test that reads back an argument puts DECLARE, CALL and SELECT into a single text.
class StoredProcedureTest : public test_select::SelectTest {
  protected:
    StoredProcedureTest() { Reopen(); }

    void Reopen() {
        Proxy = krAcquireDatabaseProxy(Db, 2048, dmPersistant);
        // The single row lets SELECT v1, v2 FROM one return the current variable values as exactly
        // one line.
        Create(u"one", {{u"x", krtInt32}});
        Insert(*Open(u"one"), {os::Variant(1)});
        // The table starts empty, so the rows found in it later are those the procedures under
        // test wrote.
        Create(u"log", {{u"n", krtInt32}});
        FillT(4);
    }
    // Compiles and runs aText with its locals defined in a fresh context: the rows of the cursor it
    // leaves, "(no cursor)" without one.
    Lines Exec(std::u16string_view aText, const TkrLocaleDescriptor* aLocale = nullptr) {
        // The tree is kept in a member, so it outlives this call, and block is only a reference
        // into it. The next Exec replaces it.
        Compiled = krCompileSql(aText);
        TkrSqlBlock& block = Compiled->Block();
        block.SetOwnerStatement(Statement, Proxy.get());
        block.SetDatabase(Proxy.get());
        // The DECLAREs are gathered from the whole block and defined before it runs, so that SET
        // and CALL find their variables in the context.
        const TkrSqlLocalList locals = krCollectSqlLocals(block);
        TkrSqlContext context(Proxy.get(), os::Now(), aLocale);
        context.DefineLocals(locals);
        TkrAbstractCursor* cursor = nullptr;
        int32_t read = 0, affected = 0;
        EXPECT_EQ(block.Execute(&context, false, cursor, read, affected), 0u) << os::Utf16ToUtf8(aText);
        if (cursor == nullptr) return {"(no cursor)"};
        // The rows are read while context still exists: result is declared after it and therefore
        // destroyed first.
        TkrSqlTableProxy result(nullptr, Proxy.get(), static_cast<TkrSqlAbstractCursor*>(cursor), u"", u"",
                                somReadOnly, false);
        return Rows(result);
    }
    std::string ExecError(std::u16string_view aText) {
        return os::Utf16ToUtf8(RaisedMessage([&] { Exec(aText); }));
    }
    TkrSqlPSMDictionary& Catalog() { return *Proxy->PsmDictionary(); }
    // The names come back sorted, not in order of creation; RefusalsLeaveTheCatalogUnchanged
    // depends on that order.
    NameList Procedures() { return Catalog().List(ckProcedure); }
};

TEST_F(StoredProcedureTest, CallPassesInOutAndInOutParameters) {
    Exec(
        u"CREATE PROCEDURE p(IN a INT, OUT b INT, INOUT c INT) DESCRIPTION 'three modes' "
        u"BEGIN SET b = a * 2; SET c = c + a; SET a = 7; END");
    EXPECT_EQ(Procedures(), (NameList{u"p"}));
    std::u16string target, description, source;
    // The procedure was created as p and is asked for as P: catalog names match without regard to
    // case.
    ASSERT_TRUE(Catalog().QueryInfo(ckProcedure, u"P", target, description, source));
    EXPECT_EQ(description, u"three modes");
    EXPECT_EQ(source,
              u"CREATE PROCEDURE p(IN a INT, OUT b INT, INOUT c INT) DESCRIPTION 'three modes' "
              u"BEGIN SET b = a * 2; SET c = c + a; SET a = 7; END");
    // The IN argument stays as it was; OUT and INOUT come back.
    EXPECT_EQ(Exec(u"DECLARE v1 INT; DECLARE v2 INT; DECLARE v3 INT; SET v1 = 3; SET v2 = 100; SET v3 = 10; "
                   u"CALL p(v1, v2, v3); SELECT v1, v2, v3 FROM one"),
              (Lines{"3,6,13"}));
    // An OUT parameter starts as NULL whatever the caller's variable holds; a literal passes for IN.
    Exec(u"CREATE PROCEDURE seen(OUT b INT) BEGIN IF b IS NULL THEN SET b = 1; ELSE SET b = 2; END IF; END");
    // A result of 2 would mean that the 5 in y had reached the body through the OUT parameter.
    EXPECT_EQ(Exec(u"DECLARE y INT; SET y = 5; CALL seen(y); SELECT y FROM one"), (Lines{"1"}));
    // Locals of the body, one named like a parameter (the parameter keeps its value), and a write.
    Exec(
        u"CREATE PROCEDURE logs(n INT) MODIFIES SQL DATA BEGIN DECLARE n INT; DECLARE m INT; SET m = n + 1; "
        u"INSERT INTO log (n) VALUES (m); END");
    // With n = 41 the body writes m = 42. Had DECLARE n replaced the parameter, n would have lost
    // the 41 and the row would differ.
    Exec(u"CALL logs(41)");
    EXPECT_EQ(RunRows(u"SELECT n FROM log"), (Lines{"42"}));
}

TEST_F(StoredProcedureTest, ABodyErrorCopiesNothingBack) {
    // The OUT parameter is assigned before the SIGNAL, so there is a value that could wrongly be
    // copied back.
    Exec(u"CREATE PROCEDURE fails(OUT b INT) BEGIN SET b = 5; SIGNAL 'refused'; END");
    EXPECT_EQ(ExecError(u"DECLARE x INT; SET x = 1; CALL fails(x)"), "refused");
    // v stays 1 through the failed call and the handler adds 10, giving 11. A copied-back 5 would
    // give 15 instead.
    EXPECT_EQ(Exec(u"DECLARE v INT; SET v = 1; TRY CALL fails(v); CATCH TRUE SET v = v + 10; END; "
                   u"SELECT v FROM one"),
              (Lines{"11"}));
}

TEST_F(StoredProcedureTest, RefusalsLeaveTheCatalogUnchanged) {
    Exec(u"CREATE FUNCTION f() RETURNS INT RETURN 1");
    Exec(u"CREATE PROCEDURE one_arg(a INT) BEGIN SET a = 1; END");
    Exec(u"CREATE PROCEDURE takes_byte(a BYTE) BEGIN SET a = 1; END");
    Exec(u"CREATE PROCEDURE takes_stamp(a TIMESTAMP) BEGIN SET a = NULL; END");
    Exec(u"CREATE PROCEDURE writer() MODIFIES SQL DATA BEGIN INSERT INTO log (n) VALUES (1); END");
    // Creating reader succeeds although it calls a procedure with wider access; the refusal comes
    // only when reader is called.
    Exec(u"CREATE PROCEDURE reader() READS SQL DATA BEGIN CALL writer(); END");
    struct Case {
        std::u16string_view Text;
        std::string Message;
    };
    // The cases cover refusals at CREATE, at CALL and at use in an expression. Positions count
    // from 1 and point at the procedure name: d is character 18 after CREATE PROCEDURE, and a
    // called name is character 6 after CALL. Procedures and functions share their names in both
    // directions, and OR ALTER does not let one kind replace the other.
    const Case cases[] = {
        {u"CREATE PROCEDURE d(a INT, a INT) BEGIN RETURN; END",
         "Duplicate name in parameter list:\"a\"  at line 1, pos 18"},
        {u"CREATE PROCEDURE d(a INT, A CHAR(5)) BEGIN RETURN; END",
         "Duplicate name in parameter list:\"A\"  at line 1, pos 18"},
        {u"CREATE PROCEDURE d() RETURNS NULL ON NULL INPUT BEGIN RETURN; END",
         "Procedures may not specify a Null-call clause"},
        {u"CREATE PROCEDURE d() CALLED ON NULL INPUT BEGIN RETURN; END",
         "Procedures may not specify a Null-call clause"},
        {u"CREATE PROCEDURE d() NO SQL BEGIN RETURN; END",
         "Only CLR routines may specify NO SQL as SQL-data access indication"},
        {u"CREATE PROCEDURE d() BEGIN SELECT a FROM t; END",
         "Only routines with READS or MODIFIES SQL DATA in their SQL-data access indicator may invoke "
         "SELECT"},
        {u"CREATE OR ALTER PROCEDURE f() BEGIN RETURN; END", "A function with the name f already exists"},
        {u"CREATE PROCEDURE one_arg() BEGIN RETURN; END", "A procedure with the name one_arg already exists"},
        {u"CREATE FUNCTION one_arg() RETURNS INT RETURN 1",
         "A procedure with the name one_arg already exists"},
        {u"CALL nope()", "A stored procedure with the name nope does not exist"},
        {u"CALL f()",
         "Only proper stored procedures (not functions) may be invoked using the CALL construct"},
        {u"CALL one_arg(1, 2)",
         "Argument count mismatch between declaration (stored procedure: 1) and use (call statement:2)  at "
         "line 1, pos 6"},
        {u"CALL takes_byte(300)",
         "Type mismatch between formal and actual argument at line 1, pos 6 (expression: \"300\")"},
        {u"CALL takes_byte(1.5)",
         "Type mismatch between formal and actual argument at line 1, pos 6 (expression: \"1.5\")"},
        {u"CALL takes_stamp(CURRENT_DATE)",
         "Type mismatch between formal and actual argument at line 1, pos 6 (expression: \"CURRENT_DATE\")"},
        {u"CALL reader()",
         "You only call procedures and functions with SQL Data access lower or equal to that of the calling "
         "scope"},
        {u"SELECT one_arg(1) FROM log", "Stored procedures can not be called this way"},
    };
    for (const Case& c : cases) EXPECT_EQ(ExecError(c.Text), c.Message) << os::Utf16ToUtf8(c.Text);
    // No refused CREATE may leave a row behind, so d must not appear here.
    EXPECT_EQ(Procedures(), (NameList{u"one_arg", u"reader", u"takes_byte", u"takes_stamp", u"writer"}));
    // 200 fits a BYTE where 300 did not, so the earlier refusal depended on the value and not on
    // the literal being an integer.
    Exec(u"CALL takes_byte(200)");
    Exec(u"CALL writer()");
    // One row, from the direct call of writer: the refused call through reader wrote nothing.
    EXPECT_EQ(RunRows(u"SELECT COUNT(*) FROM log"), (Lines{"1"}));
}

TEST_F(StoredProcedureTest, OrAlterReplacesAProcedure) {
    Exec(u"CREATE PROCEDURE v(OUT b INT) BEGIN SET b = 1; END");
    Exec(u"CREATE OR ALTER PROCEDURE v(OUT b INT) BEGIN SET b = 2; END");
    // The result 2 shows that CALL ran the replacing body and not the first one.
    EXPECT_EQ(Exec(u"DECLARE y INT; CALL v(y); SELECT y FROM one"), (Lines{"2"}));
}

TEST_F(StoredProcedureTest, AProcedureHandsOutTheCursorOfItsQuery) {
    // READS SQL DATA is needed here, as a body with a SELECT is refused at CREATE without it.
    Exec(
        u"CREATE PROCEDURE upto(n INT) READS SQL DATA BEGIN SELECT a, s FROM t WHERE a <= n ORDER BY a; END");
    // The cursor passes from the body's SELECT through CALL to the calling block, where Exec reads
    // it. ORDER BY fixes the order of the expected lines.
    EXPECT_EQ(Exec(u"CALL upto(2)"), (Lines{"1,s1", "2,s0"}));
}

TEST_F(StoredProcedureTest, RecursionRunsUntilTheDepthLimit) {
    Exec(
        u"CREATE PROCEDURE total(IN n INT, INOUT acc INT) BEGIN "
        u"IF n > 0 THEN SET acc = acc + n; CALL total(n - 1, acc); END IF; END");
    // Each level adds its n and hands acc back to its caller through INOUT: 10 + 9 + ... + 1 = 55.
    // The call with n = 0 does nothing and ends the recursion.
    EXPECT_EQ(Exec(u"DECLARE s INT; SET s = 0; CALL total(10, s); SELECT s FROM one"), (Lines{"55"}));
    // A body may call the procedure being created, although the catalog does not hold it yet.
    Exec(u"CREATE PROCEDURE endless(n INT) BEGIN CALL endless(n + 1); END");
    EXPECT_EQ(ExecError(u"CALL endless(1)"),
              "Stored procedure calls nested too deeply (more than 64 levels): endless");
    // The levels were given back: a shallow call runs again.
    EXPECT_EQ(Exec(u"DECLARE s INT; SET s = 0; CALL total(3, s); SELECT s FROM one"), (Lines{"6"}));
}

TEST_F(StoredProcedureTest, ProceduresSurviveARestart) {
    TkrLocaleDescriptor german(nullptr);
    german.SetLocale(0x0407);
    // The locale goes into the context that runs CREATE, which is where the stored procedure takes
    // it from.
    Exec(u"CREATE PROCEDURE twice(a INT, OUT b INT) BEGIN SET b = a * 2; END", &german);
    Restart();
    EXPECT_EQ(Exec(u"DECLARE y INT; CALL twice(21, y); SELECT y FROM one"), (Lines{"42"}));
    TkrStoredProcsResolver resolver(Proxy.get());
    std::unique_ptr<TkrSqlRootNode> copy = resolver.LoadProcedure(Proxy.get(), u"TWICE", nullptr, false);
    // LoadProcedure can also return a stored function, so the class is checked before the cast.
    ASSERT_TRUE(copy && copy->Is<TkrSqlCREATEPROC>());
    auto& procedure = static_cast<TkrSqlCREATEPROC&>(*copy);
    EXPECT_EQ(procedure.StreamVersion, krRoutineStreamVersion);
    // Parameters count from 0, so index 1 is b.
    EXPECT_EQ(procedure.GetParm(1).FMode, pmOut);
    ASSERT_TRUE(procedure.FDefaultStringLocale) << "the creating session's string-literal locale is kept";
    EXPECT_EQ(procedure.FDefaultStringLocale->Locale(), 0x0407u);
    // rfind with start position 0 tests for a prefix. The text lists parameter names without modes
    // or types, and the block's own text after AS is left unchecked.
    EXPECT_EQ(os::Utf16ToUtf8(procedure.ToString()).rfind("CREATE PROCEDURE twice(a, b) AS ", 0), 0u)
        << os::Utf16ToUtf8(procedure.ToString());
}

}  // namespace
}  // namespace kr
