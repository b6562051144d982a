// Stored functions from SQL text against a local engine: CREATE FUNCTION with its checks and the catalog
// row, scalar and table calls, the checks of the call site, the resolver's precedence, the depth limit,
// and functions that survive a restart of the engine.
#include "engine/sql/routines/stored_functions.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "engine/sql/ddl/ddl_catalog.h"
#include "engine/sql/proxy/variant_list.h"
#include "engine/sql/query/select_test_support.h"
#include "engine/sql/query/sql_set_operations.h"
#include "engine/sql/routines/call_statement.h"
#include "engine/sql/routines/standard_functions.h"
#include "engine/sql/routines/stored_routine_resolver.h"
#include "engine/sql/tree/psm_stream.h"

namespace kr {
namespace {

using Lines = std::vector<std::string>;
using test_local::Text;
using test_sql::Bytes;
using test_sql::RaisedMessage;

// Fixture for the stored function tests. It keeps one proxy, statement and compiled program as
// members, so the helpers work on whatever session those members currently point to.
class StoredFunctionTest : public test_select::SelectTest {
  protected:
    StoredFunctionTest() {
        // The helpers below reach the catalog through this proxy, so it is in place before any of
        // them can run.
        Proxy = krAcquireDatabaseProxy(Db, 2048, dmPersistant);
        // The expected rows in the tests rest on this table t. Column a runs from 1 to 4 and s is
        // s1 for an odd a and s0 for an even one, so a = 2 reads 2,2,s0 and a = 3 has b = 0.
        FillT(4);
    }

    // Compiles a text and runs it on the fixture's session. The program stays in Compiled until
    // the next compilation replaces it, so a reference into its tree must not be used after
    // another Exec. An exception passes through to the caller, while a non-zero result is recorded
    // as a failure and the test goes on.
    void Exec(std::u16string_view aText) {
        Compiled = krCompileSql(aText);
        TkrSqlBlock& block = Compiled->Block();
        // The block needs its statement and its database before it executes, and the context is
        // built over the same proxy.
        block.SetOwnerStatement(Statement, Proxy.get());
        block.SetDatabase(Proxy.get());
        TkrSqlContext context(Proxy.get(), os::Now(), nullptr);
        TkrAbstractCursor* cursor = nullptr;
        int32_t read = 0, affected = 0;
        const uint32_t result = block.Execute(&context, false, cursor, affected, read);
        // A statement that hands out a cursor leaves it to the caller, and nobody here reads its
        // rows.
        if (cursor != nullptr) cursor->Free();
        EXPECT_EQ(result, 0u) << os::Utf16ToUtf8(aText) << ": "
                              << os::Utf16ToUtf8(test_local::ThreadErrorText());
    }
    // A text that runs without an exception gives "(nothing raised)", so a test that expects a
    // message fails when the statement is accepted.
    std::string ExecError(std::u16string_view aText) {
        return os::Utf16ToUtf8(RaisedMessage([&] { Exec(aText); }));
    }
    TkrSqlPSMDictionary& Catalog() { return *Proxy->PsmDictionary(); }
    std::vector<std::u16string> Functions() { return Catalog().List(ckFunction); }
    // A copy of the stored function read from the catalog, on the fixture's proxy.
    std::unique_ptr<TkrSqlCREATEFUNC> Load(std::u16string_view aName) {
        // The copy is run directly by the tests and not through a compiled statement, so it gets
        // its proxy here. An empty result is passed on, which is why callers assert it before use.
        auto function = krLoadStoredFunction(*Proxy, aName, nullptr);
        if (function) function->SetDatabase(Proxy.get());
        return function;
    }
    // The stored node stream of a function.
    Bytes StoredCode(std::u16string_view aName) {
        // The lock spans the whole read, and the bytes are copied out before LoadEnd takes the
        // stream back.
        Catalog().Lock();
        auto stream = Catalog().LoadBegin(ckFunction, aName);
        Bytes code = StreamBytes(*stream);
        Catalog().LoadEnd(std::move(stream));
        Catalog().Unlock();
        return code;
    }
};

// Follows one definition from the text to the catalog row and back: the calls, the row's columns,
// the first bytes of its code, and the loaded copy against a parsed node.
TEST_F(StoredFunctionTest, CreateStoresTheNodeAndCallsRunTheBody) {
    Exec(u"CREATE FUNCTION twice(a INT) RETURNS INT DESCRIPTION 'doubles' RETURN a * 2");
    Exec(u"CREATE FUNCTION next_of(a INTEGER) RETURNS INTEGER BEGIN RETURN a + 1; END");
    // RETURN in a nested block ends the whole call.
    Exec(u"CREATE FUNCTION first_one() RETURNS INT BEGIN BEGIN RETURN 1; END; RETURN 2; END");
    // The list comes in name order and not in order of creation: twice was stored first and stands
    // last.
    EXPECT_EQ(Functions(), (std::vector<std::u16string>{u"first_one", u"next_of", u"twice"}));
    // twice(a) > 4 leaves a = 3 and a = 4. For a = 3 the row is 3, 3 * 2 = 6, 6 + 1 = 7, and 1
    // from the inner block; a 2 in the last column would mean that the outer RETURN had run as
    // well.
    EXPECT_EQ(RunRows(u"SELECT a, twice(a), next_of(twice(a)), first_one() FROM t WHERE twice(a) > 4"),
              (Lines{"3,6,7,1", "4,8,9,1"}));

    std::u16string target, description, source;
    // The name was stored in lower case, so this also shows that the catalog finds it without
    // regard to case.
    ASSERT_TRUE(Catalog().QueryInfo(ckFunction, u"TWICE", target, description, source));
    EXPECT_EQ(description, u"doubles");
    EXPECT_EQ(source, u"CREATE FUNCTION twice(a INT) RETURNS INT DESCRIPTION 'doubles' RETURN a * 2");
    // The row's code: the node frame (version 1), then the routine stream version 45015 and the name.
    Catalog().Lock();
    auto stream = Catalog().LoadBegin(ckFunction, u"twice");
    const Bytes code = StreamBytes(*stream);
    Catalog().LoadEnd(std::move(stream));
    Catalog().Unlock();
    // Read in order: the marker byte 0xFF, the int32 node version 1, a length byte 16 with the 16
    // letters of the class name, 45015 as D7 AF 00 00 (0xAFD7, low byte first), then the int32
    // length 5 and the name. A change to any of these makes rows already stored unreadable in this
    // form.
    const Bytes head = {0xFF, 1,   0,   0,   0,   16,  'T', 'k', 'r', 'S', 'q',  'l',
                        'C',  'R', 'E', 'A', 'T', 'E', 'F', 'U', 'N', 'C', 0xD7, 0xAF,
                        0,    0,   5,   0,   0,   0,   't', 'w', 'i', 'c', 'e'};
    ASSERT_GE(code.size(), head.size());
    EXPECT_EQ(Bytes(code.begin(), code.begin() + static_cast<long>(head.size())), head);

    // A loaded copy equals the parsed node; the copy is no part of a statement.
    auto copy = Load(u"twice");
    ASSERT_TRUE(copy);
    // A copy read from the catalog is told from a parsed node by this flag, which IsStoredCopy
    // answers from.
    EXPECT_FALSE(copy->FIntrinsic);
    EXPECT_EQ(copy->StreamVersion, krRoutineStreamVersion);
    auto& parsed = test_select::SelectTest::Compiled;
    // Besides the parameter name, this text lacks the DESCRIPTION of the stored one, so the
    // description and the source text do not count for equality either. The body still says a
    // although the parameter is b: compiling alone does not resolve the names in it.
    parsed = krCompileSql(u"CREATE FUNCTION twice(b INT) RETURNS INT RETURN a * 2");
    EXPECT_TRUE(copy->Equals(*parsed->Block().Statement(0))) << "parameter names take no part";
}

// Each definition breaks one rule of CREATE FUNCTION, and the test compares the exact message. The
// catalog and the table are looked at once more at the end, to see that a refusal left nothing
// behind.
TEST_F(StoredFunctionTest, RefusedDefinitionsStoreNothing) {
    Exec(u"CREATE FUNCTION taken() RETURNS INT RETURN 1");
    // The name f can serve nearly every case because no refused definition stores it. In the first
    // case the message shows the second spelling, A, but position 17 is that of the function name:
    // "CREATE FUNCTION " takes 16 characters.
    const struct {
        const char16_t* Text;
        const char* Message;
    } cases[] = {
        {u"CREATE FUNCTION f(a INT, A INT) RETURNS INT RETURN 1",
         "Duplicate name in parameter list:\"A\"  at line 1, pos 17"},
        {u"CREATE FUNCTION taken() RETURNS INT RETURN 2", "A function with the name taken already exists"},
        {u"CREATE FUNCTION f() RETURNS INT NO SQL RETURN 1",
         "Only CLR routines may specify NO SQL as SQL-data access indication"},
        {u"CREATE FUNCTION f() RETURNS INT RETURN (SELECT a FROM t)",
         "Only routines with READS or MODIFIES SQL DATA in their SQL-data access indicator may invoke "
         "SELECT"},
        {u"CREATE FUNCTION f() RETURNS INT READS SQL DATA BEGIN INSERT INTO t VALUES (9, 9, 'x'); RETURN 1; "
         u"END",
         "Only routines with MODIFIES SQL DATA in their SQL-data access indicator may invoke INSERT, UPDATE, "
         "DELETE or SELECT INTO"},
        {u"CREATE FUNCTION f() RETURNS INT READS SQL DATA RETURN (SELECT a FROM t)",
         "Semantic error on function \"f\" : Type mismatch between RETURNS and RETURN statement"},
        {u"CREATE FUNCTION f() RETURNS TABLE RETURN 1",
         "Semantic error on function \"f\" : Type mismatch between RETURNS and RETURN statement"},
        {u"CREATE FUNCTION f() RETURNS TABLE BEGIN RETURN 1; END",
         "Semantic error on function \"f\" : Type mismatch between RETURNS and RETURN statement"},
        {u"CREATE FUNCTION f() RETURNS INT MODIFIES SQL DATA BEGIN INSERT INTO t VALUES (9, 9, 'x'); END",
         "Semantic error: Function \"f\" must return a value"},
        {u"CREATE FUNCTION f() RETURNS INT BEGIN RETURN; END",
         "Semantic error: Return of function \"f\" must return a value"},
        {u"CREATE FUNCTION f() RETURNS INT READS SQL DATA BEGIN SELECT a FROM t; RETURN 1; END",
         "Semantic error on function \"f\" : Stand-alone table expressions cannot appear in functions"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(os::Utf16ToUtf8(c.Text));
        EXPECT_EQ(ExecError(c.Text), c.Message);
    }
    // Also shows that the refused second definition of taken did not add a row or remove the first
    // one.
    EXPECT_EQ(Functions(), (std::vector<std::u16string>{u"taken"}));
    // Checking a body does not run it: the INSERT statements in the definitions above added no row
    // to the four of the fixture.
    EXPECT_EQ(RunRows(u"SELECT COUNT(*) FROM t"), (Lines{"4"}));
}

// Without OR ALTER the second definition would be refused as a name that already exists; with it
// the one row is replaced and the next call runs the new body.
TEST_F(StoredFunctionTest, OrAlterReplacesTheStoredFunction) {
    Exec(u"CREATE FUNCTION f() RETURNS INT RETURN 1");
    Exec(u"CREATE OR ALTER FUNCTION f() RETURNS INT RETURN 2");
    EXPECT_EQ(Functions(), (std::vector<std::u16string>{u"f"}));
    EXPECT_EQ(RunRows(u"SELECT f() FROM t WHERE a = 1"), (Lines{"2"}));
    std::u16string target, description, source;
    ASSERT_TRUE(Catalog().QueryInfo(ckFunction, u"f", target, description, source));
    EXPECT_EQ(source, u"CREATE FUNCTION f() RETURNS INT RETURN 2") << "stored as CREATE FUNCTION";
}

// The body ignores its parameter and gives 5, so a 5 in the result proves that it ran and a NULL
// that it was skipped.
TEST_F(StoredFunctionTest, NullOnNullInputSkipsTheBody) {
    Exec(u"CREATE FUNCTION skipped(x INT) RETURNS INT RETURNS NULL ON NULL INPUT RETURN 5");
    Exec(u"CREATE FUNCTION runs(x INT) RETURNS INT CALLED ON NULL INPUT RETURN 5");
    // Without a clause a function behaves as with CALLED ON NULL INPUT.
    Exec(u"CREATE FUNCTION plain(x INT) RETURNS INT RETURN 5");
    EXPECT_EQ(RunRows(u"SELECT skipped(NULL), runs(NULL), plain(NULL), skipped(1) FROM t WHERE a = 1"),
              (Lines{"<null>,5,5,5"}));
}

// The checks made where an expression calls a stored function: whether this kind of function may
// stand there, then the number and the types of the arguments.
TEST_F(StoredFunctionTest, CallSitesCheckUseAndArguments) {
    // The body writes nothing. The call is judged by the declared MODIFIES SQL DATA and not by
    // what the body does.
    Exec(u"CREATE FUNCTION writer(x INT) RETURNS INT MODIFIES SQL DATA RETURN x");
    Exec(u"CREATE FUNCTION rows_of(x INT) RETURNS TABLE READS SQL DATA RETURN SELECT a FROM t WHERE a > x");
    Exec(u"CREATE FUNCTION on_day(d DATE) RETURNS INT RETURN 1");
    Exec(u"CREATE FUNCTION wide(x BIGINT) RETURNS INT RETURN 1");
    EXPECT_EQ(Error(u"SELECT writer(a) FROM t"),
              "Functions that modify data may not be called in this context:writer at line 1, pos 8");
    EXPECT_EQ(RunRows(u"SELECT a FROM t WHERE writer(a) = 2"), (Lines{"2"}))
        << "allowed outside a select list";
    EXPECT_EQ(
        Error(u"SELECT rows_of(1) FROM t"),
        "Functions that return a table as result may not be called in this context:rows_of at line 1, pos 8");
    EXPECT_EQ(Error(u"SELECT a FROM t WHERE on_day(1, 2) = 1"),
              "Incorrect number of arguments between declaration and use:on_day at line 1, pos 23");
    EXPECT_EQ(Error(u"SELECT a FROM t WHERE on_day(s) = 1"),
              "Type mismatch between formal and actual argument at line 1, pos 23 (expression: \"t.s\")");
    // An INT column widens to the BIGINT parameter, and wide gives 1 for each row, so the four
    // rows all pass.
    EXPECT_EQ(RunRows(u"SELECT a FROM t WHERE wide(a) = 1 AND writer('7') IS NOT NULL"),
              (Lines{"1", "2", "3", "4"}))
        << "a text passed to an INT parameter";
}

// Tests the type rule on its own, without SQL. It is not symmetric and not a plain widening rule:
// a text fits an integer but not a blob, Word32 fits Int64, and a Double does not fit Int64.
TEST_F(StoredFunctionTest, ArgumentTypesAcceptedByFormalTypes) {
    const struct {
        TkrFieldType Formal, Actual;
        bool Fits;
    } cases[] = {
        {krtInt32, krtNullString, true}, {krtInt64, krtWord32, true},        {krtInt64, krtDouble, false},
        {krtDouble, krtInt16, true},     {krtDouble, krtByte, false},        {krtBlob, krtByteArray, true},
        {krtBlob, krtNullString, false}, {krtWideString, krtBlobMemo, true}, {krtDate, krtDateTime, false},
        {krtGuid, krtGuid, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(krStoredArgumentFits(c.Formal, c.Actual), c.Fits) << c.Formal << " <- " << c.Actual;
}

TEST_F(StoredFunctionTest, TableFunctionCalls) {
    // The doubled parentheses are deliberate input: the body must still count as a query and not
    // as an expression in parentheses, or ReturnsTable below would be false.
    Exec(
        u"CREATE FUNCTION rows_of(x INT) RETURNS TABLE READS SQL DATA RETURN ((SELECT a, s FROM t WHERE a > "
        u"x))");
    Exec(u"CREATE FUNCTION twice(a INT) RETURNS INT RETURN a * 2");
    auto function = Load(u"rows_of");
    ASSERT_TRUE(function);
    EXPECT_TRUE(function->ReturnsTable());
    // The flag is set from RETURNS TABLE while parsing and is not part of the stored form, so code
    // that handles a loaded copy has to ask ReturnsTable.
    EXPECT_FALSE(function->FIsTableFunction) << "not stored";
    Ref<IkrTypedVariantList> args = MakeTypedVariantList(1);
    // The list holds one value per parameter, here x = 2, which leaves the rows with a = 3 and a =
    // 4.
    args->SetValue(0, os::Variant(2), nullptr, krtInt32, 0);
    // The function keeps the table and the pointer is only borrowed. It holds until the next table
    // call on the same node, so its rows are read before function is used again.
    TkrSqlTableProxy* table = function->GetResultTable(nullptr, args.get());
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(Rows(*table), (Lines{"3,s1", "4,s0"}));
    // In FROM, with the arguments of the call; again on every execution.
    EXPECT_EQ(RunRows(u"SELECT r.a, t.b FROM TABLE(rows_of(1)) AS r, t WHERE r.a = t.a AND t.b <> 0"),
              (Lines{"2,2", "4,1"}));
    // x = 3 leaves the single row with a = 4.
    EXPECT_EQ(RunRows(u"SELECT COUNT(*) FROM TABLE(rows_of(3)) x"), (Lines{"1"}));
    EXPECT_EQ(Error(u"SELECT * FROM TABLE(twice(1)) x"),
              "Only functions that return a table may be called in FROM:twice at line 1, pos 21");
    // As a scalar: the cursor's text.
    const std::string text = os::Utf16ToUtf8(function->GetValue(*args, nullptr, nullptr).AsString());
    // The digits identify a cursor and differ from run to run, so the test checks the form of the
    // text: the fixed prefix and exactly 16 upper-case digits.
    EXPECT_TRUE(std::regex_match(text, std::regex(R"(\$\$ENCAPSULATED\$\$CURSOR[0-9A-F]{16})"))) << text;
}

// TABLE ( f ( arguments ) ) as an operand of a query: alone, with INTERSECT, UNION and EXCEPT, nested in
// parentheses; and f ( arguments ) as a statement of its own.
TEST_F(StoredFunctionTest, TableFunctionCallsAreQueryOperands) {
    // The two columns a and s matter below: the operands of a set operation must have the same
    // number of columns, which the last refusal breaks on purpose.
    Exec(
        u"CREATE FUNCTION rows_of(x INT) RETURNS TABLE READS SQL DATA RETURN SELECT a, s FROM t WHERE a > x");
    Exec(u"CREATE FUNCTION twice(a INT) RETURNS INT RETURN a * 2");
    Exec(u"CREATE PROCEDURE proc(x INT) BEGIN LOGMESSAGE('p'); END");
    // Rows are compared in order. In the UNION case the rows of the call come first because it is
    // the left operand, and 1,s1 from the right one follows. The argument 2 + 1 is evaluated
    // before the call, so x is 3 and only a = 4 remains.
    struct Case {
        std::u16string_view Text;
        Lines Rows;
    } cases[] = {
        {u"TABLE(rows_of(1))", {"2,s0", "3,s1", "4,s0"}},
        {u"SELECT a, s FROM t INTERSECT TABLE(rows_of(2))", {"3,s1", "4,s0"}},
        {u"TABLE(rows_of(2)) INTERSECT SELECT a, s FROM t WHERE a < 4", {"3,s1"}},
        {u"TABLE(rows_of(2)) UNION SELECT a, s FROM t WHERE a = 1", {"3,s1", "4,s0", "1,s1"}},
        {u"SELECT a, s FROM t EXCEPT TABLE(rows_of(1))", {"1,s1"}},
        {u"SELECT a, s FROM t WHERE a > 2 UNION ALL TABLE(rows_of(3))", {"3,s1", "4,s0", "4,s0"}},
        {u"TABLE(rows_of(0)) INTERSECT (TABLE(rows_of(2)) INTERSECT ALL SELECT a, s FROM t)",
         {"3,s1", "4,s0"}},
        {u"SELECT d.a FROM (TABLE(rows_of(2 + 1))) AS d", {"4"}},
        {u"rows_of(3)", {"4,s0"}},
        {u"BEGIN rows_of(2); END", {"3,s1", "4,s0"}},
    };
    for (const Case& c : cases) EXPECT_EQ(RunRows(c.Text), c.Rows) << os::Utf16ToUtf8(c.Text);
    // A function that returns no table, a built-in and a procedure get the same message, while a
    // name that nothing carries gets its own. The wording for a wrong argument count differs from
    // that of a call inside an expression. Position 7 is the function name after "TABLE(".
    struct Refusal {
        std::u16string_view Text;
        std::string Message;
    } refusals[] = {
        {u"TABLE(twice(1))", "Only functions returning cursors may be called this way"},
        {u"SELECT a FROM t INTERSECT TABLE(UPPER('a'))",
         "Only functions returning cursors may be called this way"},
        {u"twice(1)", "Only functions returning cursors may be called this way"},
        {u"TABLE(proc(1))", "Only functions returning cursors may be called this way"},
        {u"TABLE(nowhere(1))", "Unknown function:\"nowhere\""},
        {u"TABLE(rows_of(1, 2))",
         "Argument count mismatch between declaration (stored procedure: 1) and use (call statement:2)  at "
         "line "
         "1, pos 7"},
        {u"TABLE(rows_of('x'))",
         "Type mismatch between formal and actual argument at line 1, pos 7 (expression: \"'x'\")"},
        {u"SELECT a, s FROM t INTERSECT TABLE(rows_of(1)) INTERSECT SELECT a FROM t",
         "Column number mismatch in UNION/EXCEPT/INTERCEPT statement:\"SELECT a, s FROM t INTERSECT  "
         "TABLE(rows_of(1)) INTERSECT SELECT a FROM t\""},
    };
    for (const Refusal& r : refusals) EXPECT_EQ(Error(r.Text), r.Message) << os::Utf16ToUtf8(r.Text);
    // The refused built-in is the process's own: it is never kept nor freed by the call.
    EXPECT_EQ(RunRows(u"SELECT UPPER(s) FROM t WHERE a = 1"), (Lines{"S1"}));
}

// A function called as a table may need no more data access than the routine whose body calls it.
TEST_F(StoredFunctionTest, TableOperandsKeepToTheCallersDataAccess) {
    // The query only reads; it is the declared access that the callers are measured against.
    Exec(u"CREATE FUNCTION writer(x INT) RETURNS TABLE MODIFIES SQL DATA RETURN SELECT a FROM t WHERE a > x");
    // Storing reader succeeds although it calls a function with more access than its own. The
    // refusal comes when reader is called, as the Error check below shows.
    Exec(
        u"CREATE FUNCTION reader(x INT) RETURNS TABLE READS SQL DATA RETURN SELECT d.a FROM (SELECT a "
        u"FROM t INTERSECT TABLE(writer(x))) d");
    // Has the same body as reader and differs in the declared access alone, so the different
    // outcome can come only from that.
    Exec(
        u"CREATE FUNCTION modifier(x INT) RETURNS TABLE MODIFIES SQL DATA RETURN SELECT d.a FROM (SELECT a "
        u"FROM t INTERSECT TABLE(writer(x))) d");
    EXPECT_EQ(Error(u"TABLE(reader(2))"),
              "You only call procedures and functions with SQL Data access lower or equal to that of the "
              "calling scope");
    // modifier(2) calls writer(2), which gives 3 and 4, and both are in t, so INTERSECT keeps
    // them.
    EXPECT_EQ(RunRows(u"TABLE(modifier(2))"), (Lines{"3", "4"}));
    EXPECT_EQ(RunRows(u"TABLE(writer(3))"), (Lines{"4"})) << "a statement of its own may do anything";
}

// The function runs for each execution of the query, never handing out the rows of an earlier one; within
// one execution its kept table serves every request.
TEST_F(StoredFunctionTest, TableOperandsRunForEachExecution) {
    Exec(u"CREATE FUNCTION rows_of(x INT) RETURNS TABLE READS SQL DATA RETURN SELECT a FROM t WHERE a > x");
    EXPECT_EQ(RunRows(u"SELECT a FROM t WHERE a > 1 INTERSECT TABLE(rows_of(2))"), (Lines{"3", "4"}));
    // From here on rows_of(2) gives 3, 4 and 5, and rows_of(3) gives 4 and 5.
    Exec(u"INSERT INTO t (a, b, s) VALUES (5, 2, 's1')");
    Run(u"SELECT a FROM t WHERE a > 1 INTERSECT TABLE(rows_of(2))");
    auto again = RunAgain();
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(Rows(*again), (Lines{"3", "4", "5"}));

    // Takes the compiled tree apart to reach the call node itself. The owner and the database are
    // set by hand because Exec and Run, which otherwise do it, are not used here.
    Compiled = krCompileSql(u"TABLE(rows_of(3))");
    Compiled->Block().SetOwnerStatement(Statement, Proxy.get());
    Compiled->Block().SetDatabase(Proxy.get());
    // A lone TABLE(...) compiles to a table term whose primary is an execute statement, which the
    // two casts rely on. Both references point into Compiled, so nothing may be compiled while
    // they are in use.
    auto& term = static_cast<TkrSqlNonJoinTableTerm&>(*Compiled->Block().Statement(0));
    auto& call = static_cast<TkrSqlExecStatement&>(*term.NonJoinTablePrimary()->ExecStatement());
    EXPECT_TRUE(call.FFunctionCall);
    TkrSqlContext context(Proxy.get(), os::Now(), nullptr);
    TkrSqlTableProxy& table = call.GetResultTable(&context);
    EXPECT_TRUE(call.HaveData());
    // The second request answers the very same table object, so the function did not run twice for
    // one execution.
    EXPECT_EQ(&call.GetResultTable(&context), &table);
    EXPECT_EQ(Rows(table), (Lines{"4", "5"}));
    // Ends the life of the table behind the reference table, so its rows had to be read before
    // this line.
    call.ReleaseResultTable();
    EXPECT_FALSE(call.HaveData());
}

// The call operand must survive printing, a round trip through the stored form, and cloning, since
// a stored function's body may contain one.
TEST_F(StoredFunctionTest, TableOperandsPrintStoreAndCopy) {
    Exec(u"CREATE FUNCTION rows_of(x INT) RETURNS TABLE READS SQL DATA RETURN SELECT a FROM t WHERE a > x");
    Run(u"SELECT a FROM t INTERSECT TABLE(rows_of(2))");
    TkrSqlNode& term = *Compiled->Block().Statement(0);
    ASSERT_TRUE(term.Is<TkrSqlNonJoinTableTerm>());
    // The text carries two blanks before TABLE, and the refusal for differing column numbers
    // quotes a statement in the same form.
    EXPECT_EQ(os::Utf16ToUtf8(term.ToString()), "SELECT a FROM t INTERSECT  TABLE(rows_of(2))");
    // Written to a stream and read back under the same block, the tree must be equal in structure
    // and print the same text.
    const std::unique_ptr<TkrSqlNode> loaded = StreamedCopy(term, &Compiled->Block());
    EXPECT_TRUE(loaded->Equals(term));
    EXPECT_EQ(loaded->ToString(), term.ToString());
    // The flag is changed further down in this clone, so that term stays as it was and can be
    // compared with it.
    const std::unique_ptr<TkrSqlNode> copy = term.Clone(&Compiled->Block());
    EXPECT_TRUE(copy->Equals(term));
    // Index 0 is the operand after the first set operator, here TABLE(rows_of(2)); the SELECT
    // before INTERSECT is not counted.
    auto& call = static_cast<TkrSqlExecStatement&>(
        *static_cast<TkrSqlNonJoinTableTerm&>(*copy).SetPrimary(0)->ExecStatement());
    // The node by itself prints as a CALL; the TABLE( ) around it is added by the term that holds
    // it.
    EXPECT_EQ(os::Utf16ToUtf8(call.ToString()), "CALL rows_of(2)");
    // A procedure call is no query operand.
    call.FFunctionCall = false;
    // Nothing but the flag differs, so it takes part in equality.
    EXPECT_FALSE(copy->Equals(term));
    EXPECT_EQ(os::Utf16ToUtf8(RaisedMessage([&] { StreamedCopy(*copy, &Compiled->Block()); })),
              "Invalid query primary in stored statement");
}

// A table call of a block that never returns a query has no table to give: refused, never a table
// over no cursor.
TEST_F(StoredFunctionTest, TableCallOfABlockWithoutResultIsRefused) {
    // Built by hand because CREATE FUNCTION refuses a block without RETURN, so such a function
    // cannot be made from SQL text. It has no parent and lives on the stack for the length of the
    // test.
    TkrSqlCREATEFUNC function(nullptr);
    function.SetFuncNameStr(u"empty");
    function.FIsTableFunction = true;
    function.FBlock = std::make_unique<TkrSqlStatementBlock>(&function);
    function.SetDatabase(Proxy.get());
    // The function has no parameters, so no argument list is needed.
    EXPECT_EQ(RaisedMessage([&] { function.GetResultTable(nullptr, nullptr); }),
              u"Semantic error: Function \"empty\" must return a value");
    // The refused call leaves no table behind that a later caller could take for a result.
    EXPECT_EQ(function.ResultTable(), nullptr);
}

TEST_F(StoredFunctionTest, RecursionEndsAtTheDepthLimit) {
    // The body names the function being created, which is not in the catalog yet, and the
    // definition is accepted: the call is resolved when the body runs. The recursion ends because
    // the ELSE branch is not evaluated once n <= 1.
    Exec(u"CREATE FUNCTION fact(n INT) RETURNS INT RETURN CASE WHEN n <= 1 THEN 1 ELSE n * fact(n - 1) END");
    Exec(u"CREATE FUNCTION endless(n INT) RETURNS INT RETURN endless(n + 1)");
    // fact(5) nests five levels, well under the limit, and gives 5 * 4 * 3 * 2 * 1 = 120.
    EXPECT_EQ(RunRows(u"SELECT fact(a + 1) FROM t WHERE a = 4"), (Lines{"120"}));
    // endless has no end condition. Its 64 nested levels are allowed and the call for the next one
    // raises the error, which passes out through them all.
    EXPECT_EQ(Error(u"SELECT a FROM t WHERE endless(a) = 1"),
              "Stored function calls nested too deeply (more than 64 levels): endless");
    // The thread's depth is back at zero: a call still runs.
    EXPECT_EQ(RunRows(u"SELECT fact(3) FROM t WHERE a = 1"), (Lines{"6"}));
}

TEST_F(StoredFunctionTest, BuiltinsComeBeforeStoredFunctions) {
    // Storing a function under the name of a built-in is allowed, but the call below still gives 3
    // and not 99, as the built-in is found first.
    Exec(u"CREATE FUNCTION abs(x INT) RETURNS INT RETURN 99");
    EXPECT_EQ(RunRows(u"SELECT abs(-3) FROM t WHERE a = 1"), (Lines{"3"}));
    TkrInternalSqlFunctionResolver& internal = ServerFunctionHub().InternalFunctions();
    // The map belongs to the server's function hub and not to this fixture, so its state is saved
    // here to be put back.
    const std::vector<std::u16string> enabled = internal.GetEnabledMap();
    std::vector<std::u16string> withoutAbs = enabled;
    // Each entry has the form NAME=1 or NAME=0. Only the line for ABS is changed, so the other
    // built-ins stay as they were.
    for (auto& line : withoutAbs)
        if (line == u"ABS=1") line = u"ABS=0";
    internal.SetEnabledMap(withoutAbs);
    TkrBaseSqlFunctionResolver* storage = nullptr;
    // The lookup reports in storage which resolver found the function. The copy it returns belongs
    // to the caller, here to found.
    std::unique_ptr<TkrSqlAbstractFunc> found(
        Catalog().FunctionResolver().LookupFunction(u"ABS", nullptr, storage));
    const Lines uncovered = RunRows(u"SELECT abs(-3) FROM t WHERE a = 1");
    // Restored before the first assertion: ASSERT_TRUE leaves the test at once when it fails, and
    // ABS would then stay switched off for tests that run later in this process.
    internal.SetEnabledMap(enabled);
    ASSERT_TRUE(found);
    EXPECT_TRUE(found->Is<TkrSqlCREATEFUNC>());
    EXPECT_NE(dynamic_cast<TkrStoredProcsResolver*>(storage), nullptr);
    EXPECT_EQ(uncovered, (Lines{"99"}));
}

TEST_F(StoredFunctionTest, StoredFunctionsSurviveARestart) {
    Exec(u"CREATE FUNCTION twice(a INT) RETURNS INT RETURN a * 2");
    Exec(u"CREATE FUNCTION above(x INT) RETURNS TABLE READS SQL DATA RETURN SELECT a FROM t WHERE a > x");
    // After this the functions can come only from what was written to disk, both for calls in SQL
    // text and for a copy loaded by hand.
    Restart();
    EXPECT_EQ(RunRows(u"SELECT twice(a) FROM t WHERE a < 3"), (Lines{"2", "4"}));
    auto above = Load(u"above");
    ASSERT_TRUE(above);
    Ref<IkrTypedVariantList> args = MakeTypedVariantList(1);
    args->SetValue(0, os::Variant(3), nullptr, krtInt32, 0);
    // The table belongs to above, which outlives this expression.
    EXPECT_EQ(Rows(*above->GetResultTable(nullptr, args.get())), (Lines{"4"}));
}

// Stored trees come from catalog rows: a parameter count the rest of the row cannot hold, a row cut short
// and a body of the wrong class are refused before anything is built.
TEST_F(StoredFunctionTest, HostileStoredRowsAreRefused) {
    Exec(u"CREATE FUNCTION f(a INT) RETURNS INT RETURN a");
    // The altered streams below are made from a real row, so each differs from a readable one in a
    // single place.
    const Bytes good = StoredCode(u"f");
    // Marker, version, class name, 45015, name "f", empty description: then the parameter count.
    constexpr size_t kCountAt = 1 + 4 + 17 + 4 + 5 + 4;
    // Guards the offset of 1 + 4 + 17 + 4 + 5 + 4 = 35: f has one parameter, so the low byte there
    // must be 1. If the layout changes, the test stops here instead of altering some other field.
    ASSERT_EQ(good[kCountAt], 1);
    // Answers whether reading the bytes as a node raises an exception. The type and the message do
    // not matter to it.
    const auto refused = [](Bytes aBytes) {
        TkrMemoryStream bytes;
        bytes.Write(aBytes.data(), static_cast<int64_t>(aBytes.size()));
        // Writing leaves the position at the end, so without this step even the good row would
        // fail to read.
        bytes.Seek(0, os::SeekOrigin::Beginning);
        TkrSqlPSMReader reader(bytes);
        try {
            reader.ReadNode(nullptr);
        } catch (const std::exception&) {
            return true;
        }
        return false;
    };
    Bytes huge = good;
    // Sets the count to 0x7FFFFFFF, low byte first: the largest int32, about two thousand million
    // parameters, in a row of few bytes. It must be refused from the size of the rest and not by
    // trying to allocate that many.
    huge[kCountAt] = 0xFF, huge[kCountAt + 1] = 0xFF, huge[kCountAt + 2] = 0xFF, huge[kCountAt + 3] = 0x7F;
    EXPECT_TRUE(refused(huge));
    EXPECT_TRUE(refused(Bytes(good.begin(), good.end() - 3)));
    Bytes badType = good;
    // Skips the count (4 bytes), the length of the name (4) and its one letter, which lands on the
    // low byte of the type.
    badType[kCountAt + 4 + 4 + 1] = 0x7F;  // the parameter's type, after its name "a"
    EXPECT_TRUE(refused(badType));
    // The unchanged row still loads, so the refusals above come from the altered bytes and not
    // from the way refused reads them.
    EXPECT_FALSE(refused(good));
}

// A second session on the fixture's folder; In runs a body with the fixture's statements going to it.
struct OtherSession {
    TkrAbstractSession* Session = nullptr;
    TkrAbstractStatement* Statement = nullptr;
    TkrSqlDatabaseProxyRef Proxy;
    // Opens a session, a database and a statement of its own on the same engine. It uses EXPECT
    // because the ASSERT macros return from the function and cannot stand in a constructor.
    OtherSession(TkrServerEngine& aEngine, const std::u16string& aPath) {
        TkrAbstractDatabase* database = nullptr;
        EXPECT_EQ(aEngine.SessionOpen(Session, u"u", u"", u"", 5000), 0u);
        EXPECT_EQ(Session->DatabaseOpen(database, u"Path", aPath, nullptr, omReadWrite, smShared, 5000), 0u);
        EXPECT_EQ(database->StatementAlloc(Statement, 0), 0u);
        Proxy = krAcquireDatabaseProxy(static_cast<TkrServerDatabase*>(database), 2048, dmPersistant);
    }
    // Releases in the reverse order of opening: the proxy stands on the database and the statement
    // belongs to the session, so the session goes last.
    ~OtherSession() {
        Proxy.reset();
        Statement->Free();
        Session->Free();
    }
};

// Adds a second session to the fixture, for tests of what one session sees of the functions
// another one stores.
class StoredFunctionLookupTest : public StoredFunctionTest {
  protected:
    // Runs aBody with the two sessions exchanged, so that Exec, RunRows, Error and Catalog work on
    // the other one without a parameter. The second pair of swaps follows as plain statements, so
    // aBody has to return normally: errors a test expects are caught inside it by Error.
    template <class Body>
    void In(OtherSession& aOther, Body&& aBody) {
        std::swap(Statement, aOther.Statement);
        std::swap(Proxy, aOther.Proxy);
        aBody();
        std::swap(Statement, aOther.Statement);
        std::swap(Proxy, aOther.Proxy);
    }
};

// A function stored, replaced or dropped by one session is what the next statement of another session
// (open since before) finds; names that no function carries bind without reading the catalog.
TEST_F(StoredFunctionLookupTest, OtherSessionsFindTheCurrentFunction) {
    // Opened before the function exists, so what it learns later cannot come from reading the
    // catalog at its opening.
    OtherSession other(*Engine, Text(Dir.Path()));
    const std::u16string call = u"SELECT lk_step(a) FROM t WHERE a = 2";
    const std::string unknown =
        "Error in statement: Unable to resolve the identifier \"lk_step\" at line 1, pos 8";
    // Looks the name up once while it is unknown. The miss must not be remembered, or the call
    // after the CREATE below would fail too.
    In(other, [&] { EXPECT_EQ(Error(call), unknown); });
    Exec(u"CREATE FUNCTION lk_step(a INT) RETURNS INT RETURN a + 1");
    In(other, [&] { EXPECT_EQ(RunRows(call), (Lines{"3"})); });
    Exec(u"CREATE OR ALTER FUNCTION lk_step(a INT) RETURNS INT RETURN a + 10");
    // 2 + 10 = 12. A 3 here would mean that the session still ran the definition it had loaded
    // before.
    In(other, [&] { EXPECT_EQ(RunRows(call), (Lines{"12"})); });
    Catalog().Lock();
    // Drops the row through the catalog itself, under its lock, with the name in another case than
    // the stored one.
    Catalog().Drop(ckFunction, u"LK_STEP");
    Catalog().Unlock();
    // The name is gone from the catalog, yet MayHoldFunction below still answers true for it: that
    // answer allows a lookup and does not promise a function.
    In(other, [&] { EXPECT_EQ(Error(call), unknown); });

    // Counts the catalog reads around a query that names columns only. Binding a, b and s must not
    // cost a read for each name.
    const uint64_t reads = krStoredFunctionCatalogReads();
    In(other, [&] { EXPECT_EQ(RunRows(u"SELECT a, b, s FROM t WHERE a = 2 AND b = 2"), (Lines{"2,2,s0"})); });
    EXPECT_EQ(krStoredFunctionCatalogReads(), reads);
    // Names are told apart as the Name index does: without case, up to its width and trailing blanks;
    // a name the index's collation alone can compare is always asked.
    for (const auto& [name, asked] : std::vector<std::pair<std::u16string, bool>>{
             {u"Lk_Step", true}, {u"lk_step  ", true}, {u"lk_ste", false}, {u"lk_st\u00e9p", true}})
        EXPECT_EQ(Catalog().MayHoldFunction(name), asked) << os::Utf16ToUtf8(name);
}

// A function row stored inside a transaction: another session finds it once it is committed, and never
// after it is rolled back.
TEST_F(StoredFunctionLookupTest, UncommittedFunctionsAreFoundOnceCommitted) {
    Exec(u"CREATE FUNCTION lk_model(a INT) RETURNS INT RETURN a * 3");
    // Serves as the ready node for the rows stored below, so that no CREATE FUNCTION runs inside
    // the transactions.
    const auto model = Load(u"lk_model");
    ASSERT_TRUE(model);
    // Stores the model under another name. The catalog lock is held for the store alone and not
    // until the transaction ends, so the other session can look while the row is uncommitted.
    const auto store = [&](std::u16string_view aName) {
        Catalog().Lock();
        krStoreStoredFunction(Catalog(), aName, u"", u"", *model, false);
        Catalog().Unlock();
    };
    OtherSession other(*Engine, Text(Dir.Path()));
    // Gives the message of the error, or the first row when the call succeeds. The query is run
    // for the error first, and a second time for its rows.
    const auto call = [&](std::u16string_view aName) {
        std::string found;
        In(other, [&] {
            found = Error(u"SELECT " + std::u16string(aName) + u"(a) FROM t WHERE a = 2");
            if (found == "(nothing raised)")
                found = RunRows(u"SELECT " + std::u16string(aName) + u"(a) FROM t WHERE a = 2").at(0);
        });
        return found;
    };
    Exec(u"START TRANSACTION");
    store(u"lk_gone");
    Exec(u"ROLLBACK");
    // Any message will do. What must not come is 6, the value 2 * 3 that the rolled back function
    // would give.
    EXPECT_NE(call(u"lk_gone"), "6");
    Exec(u"START TRANSACTION");
    store(u"lk_kept");
    (void)call(u"lk_kept");  // in flight: either answer
    Exec(u"COMMIT");
    // The name may have been looked up in vain while the row was uncommitted; that answer must not
    // outlast the commit.
    EXPECT_EQ(call(u"lk_kept"), "6");
}

// A function row this process never stored (written to the table directly) is known to a database
// opened later: opening the catalog on it lists the rows.
TEST_F(StoredFunctionLookupTest, RowsFoundAtOpenAreKnown) {
    Exec(u"CREATE FUNCTION lk_model(a INT) RETURNS INT RETURN a - 1");
    // These bytes contain the name lk_model, while the row written below is called lk_copied. The
    // call finds it by the Name column.
    const Bytes code = StoredCode(u"lk_model");
    Catalog().Lock();
    TkrSqlTableProxy& table = *Catalog().Table(ckFunction);
    // Writes the row through the table directly and past the store routine, so nothing in this
    // process is told of the new name.
    table.Insert();
    table.FieldByName(u"Name")->SetValue(os::Variant(std::u16string(u"lk_copied")));
    table.FieldByName(u"Code")->SetValue(os::Variant::FromBytes(code));
    table.Post(false);
    Catalog().Unlock();
    // The order matters: this session opens its database after the row was posted, so its opening
    // is the point at which the name can become known.
    OtherSession other(*Engine, Text(Dir.Path()));
    In(other, [&] { EXPECT_EQ(RunRows(u"SELECT lk_copied(a) FROM t WHERE a = 3"), (Lines{"2"})); });
}

// Sessions of their own call stored functions at the same time: each call loads its own copy from
// its session's catalog and runs in a context of its own.
TEST_F(StoredFunctionTest, SessionsCallStoredFunctionsConcurrently) {
    // bumped calls twice, so every thread also loads one stored function while another is running.
    Exec(u"CREATE FUNCTION twice(a INT) RETURNS INT RETURN a * 2");
    Exec(u"CREATE FUNCTION bumped(a INT) RETURNS INT BEGIN RETURN twice(a) + 1; END");
    // Each thread writes to its own Worker, so the results need no lock. The main thread reads
    // them after the joins.
    struct Worker {
        std::vector<Lines> Results;
        std::u16string Error;
    };
    // Sized before the first thread starts and not changed afterwards, since the threads hold
    // references to its elements.
    std::vector<Worker> workers(3);
    // Each thread works in a session of its own, opened on that thread.
    const auto work = [this](Worker& aWorker) {
        // Declared outside the guarded part, so that they can still be freed when something in it
        // raises.
        TkrAbstractSession* session = nullptr;
        TkrAbstractStatement* statement = nullptr;
        aWorker.Error = RaisedMessage([&] {
            // A failure to open is raised as an exception, which ends this worker's run and ends
            // up in Error for the main thread to report.
            if (Engine->SessionOpen(session, u"u", u"", u"", 5000) != 0) throw std::runtime_error("session");
            TkrAbstractDatabase* database = nullptr;
            if (session->DatabaseOpen(database, u"Path", Text(Dir.Path()), nullptr, omReadWrite, smShared,
                                      5000) != 0 ||
                database->StatementAlloc(statement, 0) != 0)
                throw std::runtime_error("database");
            // Local to the guarded part, so the proxy is released before the statement and the
            // session are freed below.
            TkrSqlDatabaseProxyRef proxy =
                krAcquireDatabaseProxy(static_cast<TkrServerDatabase*>(database), 2048, dmPersistant);
            for (int i = 0; i < 20; ++i) {
                // Compiled anew in each of the 20 rounds, so the functions are looked up again
                // each time and the threads keep meeting in the catalog.
                auto compiled = krCompileSql(u"SELECT a, bumped(a) FROM t WHERE twice(a) < 7");
                compiled->Block().SetOwnerStatement(statement, proxy.get());
                compiled->Block().SetDatabase(proxy.get());
                TkrSqlContext context(proxy.get(), os::Now(), nullptr);
                TkrAbstractCursor* cursor = nullptr;
                int32_t affected = 0, read = 0;
                compiled->Block().Execute(&context, false, cursor, affected, read);
                // The cursor is handed to this proxy for reading, so there is no Free by hand as
                // in Exec.
                TkrSqlTableProxy result(nullptr, proxy.get(), static_cast<TkrSqlAbstractCursor*>(cursor), u"",
                                        u"", somReadOnly, false);
                aWorker.Results.push_back(Rows(result));
            }
        });
        // Runs after a failure too. The null checks cover a session or a statement that was never
        // opened, and the statement goes before its session.
        if (statement != nullptr) statement->Free();
        if (session != nullptr) session->Free();
    };
    std::vector<std::thread> threads;
    // std::thread copies its arguments; std::ref makes each thread fill the element of workers and
    // not a copy.
    for (Worker& worker : workers) threads.emplace_back(work, std::ref(worker));
    for (std::thread& thread : threads) thread.join();
    for (const Worker& worker : workers) {
        EXPECT_EQ(worker.Error, u"(nothing raised)");
        // A worker that stopped early has fewer results, and the loop below would pass without a
        // word on an empty list.
        EXPECT_EQ(worker.Results.size(), 20u);
        // twice(a) < 7 keeps a = 1, 2 and 3 (2, 4 and 6) and drops 4, which gives 8. bumped adds
        // one: 3, 5 and 7.
        for (const Lines& rows : worker.Results) EXPECT_EQ(rows, (Lines{"1,3", "2,5", "3,7"}));
    }
}

}  // namespace
}  // namespace kr
