#include "engine/sql/routines/psm_errors.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/foundation/exception_conversion.h"
#include "engine/foundation/memory_stream.h"
#include "engine/server/sql_reply_stream.h"
#include "engine/sql/builder/sql_builder.h"
#include "engine/sql/sql_test_support.h"
#include "engine/sql/tree/psm_stream.h"
#include "engine/sql/tree/sql_context.h"
#include "engine/sql/tree/tree_test_support.h"

namespace kr {
namespace {

std::string Narrow(std::u16string_view aText) { return os::Utf16ToUtf8(aText); }

// --- The nodes on their own: text, copies and streams -------------------------------------------------

TEST(ErrorHandlingNodes, CopiesAndStreamsKeepEveryPart) {
    const char16_t* texts[] = {
        u"TRY SIGNAL 'a'; SIGNAL 'b'; CATCH ERROR_CODE = 15507 SIGNAL 'c'; CATCH TRUE END",
        u"TRY SIGNAL 'a'; CATCH FALSE CATCH TRUE SIGNAL ERROR_MESSAGE; SIGNAL 'x'; END",
        u"SIGNAL 'text' || 'more'",
        u"ASSERT TABLE a = TABLE \"b c\"",
        u"ASSERT TABLE a = TABLE b IGNORE ORDER",
    };
    for (const char16_t* text : texts) {
        SCOPED_TRACE(Narrow(text));
        auto compiled = krCompileSql(text);
        ASSERT_EQ(compiled->Block().StatementCount(), 1);
        TkrSqlRootNode& statement = *compiled->Block().Statement(0);
        TkrSqlBlock other;
        const std::unique_ptr<TkrSqlNode> clone = statement.Clone(&other);
        EXPECT_TRUE(clone->Equals(statement));
        EXPECT_EQ(Narrow(clone->ToString()), Narrow(statement.ToString()));
        const std::unique_ptr<TkrSqlNode> streamed = test::StreamedCopy(statement, &other);
        EXPECT_EQ(streamed->ClassName(), statement.ClassName());
        EXPECT_TRUE(streamed->Equals(statement));
        EXPECT_EQ(Narrow(streamed->ToString()), Narrow(statement.ToString()));
        // The text form compiles again to an equal statement (ASSERT's text names the second table
        // without TABLE).
        if (statement.Is<TkrSqlAssertion>()) continue;
        auto again = krCompileSql(statement.ToString());
        ASSERT_EQ(again->Block().StatementCount(), 1);
        EXPECT_TRUE(again->Block().Statement(0)->Equals(statement)) << Narrow(statement.ToString());
    }
}

TEST(ErrorHandlingNodes, TextForms) {
    const std::pair<const char16_t*, const char*> forms[] = {
        {u"TRY SIGNAL 'a';SIGNAL 'b'; CATCH ERROR_CODE=1 SIGNAL 'c'; CATCH TRUE END",
         "TRY SIGNAL 'a'; SIGNAL 'b'; CATCH ERROR_CODE = 1 SIGNAL 'c'; CATCH TRUE END"},
        {u"ASSERT TABLE a = TABLE b IGNORE ORDER", "ASSERT TABLE a = b IGNORE ORDER"},
    };
    for (const auto& [text, form] : forms)
        EXPECT_EQ(Narrow(krCompileSql(text)->Block().Statement(0)->ToString()), form);
}

TEST(ErrorHandlingNodes, PartsThatDifferAreNotEqual) {
    const std::pair<const char16_t*, const char16_t*> unequal[] = {
        {u"TRY SIGNAL 'a'; CATCH TRUE END", u"TRY SIGNAL 'b'; CATCH TRUE END"},
        {u"TRY SIGNAL 'a'; CATCH TRUE END", u"TRY SIGNAL 'a'; CATCH FALSE END"},
        {u"TRY SIGNAL 'a'; CATCH TRUE END", u"TRY SIGNAL 'a'; CATCH TRUE SIGNAL 'b'; END"},
        {u"TRY SIGNAL 'a'; CATCH TRUE END", u"TRY SIGNAL 'a'; CATCH TRUE CATCH TRUE END"},
        {u"SIGNAL 'a'", u"SIGNAL 'b'"},
        {u"ASSERT TABLE a = TABLE b", u"ASSERT TABLE a = TABLE b IGNORE ORDER"},
        {u"ASSERT TABLE a = TABLE b", u"ASSERT TABLE b = TABLE a"},
    };
    for (const auto& [left, right] : unequal) {
        auto a = krCompileSql(left);
        auto b = krCompileSql(right);
        EXPECT_FALSE(a->Block().Statement(0)->Equals(*b->Block().Statement(0))) << Narrow(right);
    }
    // Table names compare without regard to case.
    auto a = krCompileSql(u"ASSERT TABLE abc = TABLE d");
    auto b = krCompileSql(u"ASSERT TABLE ABC = TABLE D");
    EXPECT_TRUE(a->Block().Statement(0)->Equals(*b->Block().Statement(0)));
    EXPECT_TRUE(a->Block().Statement(0)->RefersTo(u"D"));
    EXPECT_FALSE(a->Block().Statement(0)->RefersTo(u"e"));
}

TEST(ErrorHandlingNodes, TryRefersToTheTablesOfEveryPart) {
    auto compiled = krCompileSql(
        u"TRY INSERT INTO t VALUES (1); CATCH EXISTS (SELECT a FROM u) CATCH TRUE DELETE FROM w; END");
    TkrSqlRootNode& statement = *compiled->Block().Statement(0);
    for (const char16_t* table : {u"t", u"U", u"w"}) EXPECT_TRUE(statement.RefersTo(table)) << Narrow(table);
    EXPECT_FALSE(statement.RefersTo(u"v"));
    EXPECT_TRUE(statement.RefersTo2(u"u", u"a"));
    EXPECT_FALSE(statement.RefersTo2(u"u", u"b"));
}

// "TRY ... CATCH TRUE END" whose protected statements are probes that record their runs.
class TryWithProbes : public ::testing::Test {
  protected:
    TryWithProbes() {
        krSetThreadDeadline(0, true);  // a thread without a deadline would be out of time
        Protected().Clear();
        First = AddProbe();
    }
    TkrSqlStatementBlock& Protected() { return *Try().ProtectedBlock(); }
    TkrSqlTRY& Try() { return static_cast<TkrSqlTRY&>(*Compiled->Block().Statement(0)); }
    test::TkrCountingStatement* AddProbe() {
        return static_cast<test::TkrCountingStatement*>(
            Protected().AddStatement(std::make_unique<test::TkrCountingStatement>(&Protected())));
    }
    uint32_t Execute() { return Try().Execute(&Context, false, Cursor, Read, Affected); }

    std::unique_ptr<TkrSqlCompiledText> Compiled = krCompileSql(u"TRY SIGNAL 'x'; CATCH TRUE END");
    test::TkrCountingStatement* First = nullptr;
    TkrSqlContext Context{nullptr, os::Now(), nullptr};
    TkrAbstractCursor* Cursor = nullptr;
    int32_t Read = 0;
    int32_t Affected = 0;
};

// The protected statements run in the caller's scopes with the caller's counters; every path closes the
// TRY's own scope.
TEST_F(TryWithProbes, RunsInTheEnclosingScopesAndClosesItsOwn) {
    TkrSqlExecScope loop(estLoop);
    Context.PushExecScope(loop);
    Context.SetEndPC(1);
    ASSERT_TRUE(Context.Next());
    // No error: answer 0, the statement's counts.
    EXPECT_EQ(Execute(), 0u);
    EXPECT_EQ(First->Runs, 1);
    EXPECT_EQ(Read, 7);
    EXPECT_EQ(Affected, 3);
    EXPECT_EQ(&Context.PopExecScope(), &loop);
    Context.PushExecScope(loop);
    // A code answered without an error is caught as the error of that code, with the code's message.
    First->Result = 9729;
    EXPECT_EQ(Execute(), 0u);
    EXPECT_EQ(Context.ExceptionErrorCode(), 9729u);
    EXPECT_EQ(Narrow(Context.ExceptionMessage()), "KorvidDB: Key violation. [$2601/9729]");
    EXPECT_EQ(&Context.PopExecScope(), &loop);
    Context.PushExecScope(loop);
    // LEAVE passes through the TRY to the loop: what follows it does not run.
    Protected().Clear();
    Protected().AddStatement(std::make_unique<TkrSqlBreakStatement>(&Protected()));
    test::TkrCountingStatement* after = AddProbe();
    EXPECT_EQ(Execute(), 0u);
    EXPECT_EQ(after->Runs, 0);
    EXPECT_TRUE(loop.FBreakCalled);
    EXPECT_EQ(&Context.PopExecScope(), &loop);
    EXPECT_FALSE(Context.HasExecScope());
}

// A SIGNAL answered as a code at a boundary (a trigger's veto of a cursor write) keeps its text: the next
// error of that code on the thread carries it, also into a TRY.
TEST_F(TryWithProbes, ASignalKeepsItsTextAcrossACodeBoundary) {
    auto signal = krCompileSql(u"SIGNAL 'vetoed: ' || 'stock'");
    First->Result = krSqlSignalErrorCode;
    First->OnRun = [&](TkrSqlContext* aContext) {
        try {
            signal->Block().Statement(0)->Execute(aContext, false, Cursor, Read, Affected);
        } catch (...) {
            EXPECT_EQ(ConvertCurrentException(), krSqlSignalErrorCode);
        }
    };
    EXPECT_EQ(Execute(), 0u);
    EXPECT_EQ(Context.ExceptionErrorCode(), krSqlSignalErrorCode);
    EXPECT_EQ(Narrow(Context.ExceptionMessage()), "vetoed: stock");
}

TEST(ErrorHandlingNodes, AssertionStreamForm) {
    auto compiled = krCompileSql(u"ASSERT TABLE a = TABLE bc IGNORE ORDER");
    TkrMemoryStream stream;
    TkrSqlPSMWriter writer(stream);
    compiled->Block().Statement(0)->SaveToStream(writer);
    const std::vector<uint8_t> expected{1, 0, 0, 0, 'a', 2, 0, 0, 0, 'b', 'c', 1};
    std::vector<uint8_t> bytes(static_cast<size_t>(stream.Size()));
    stream.SetPosition(0);
    stream.ReadBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
    EXPECT_EQ(bytes, expected);
}

// --- Through the statement object, as a client sees them --------------------------------------------

class ErrorHandlingTest : public test_sql::SqlEngineFixture {
  protected:
    using Outcome = DirectOutcome;
    Outcome Run(std::u16string_view aText) { return ExecDirect(aText); }
    void RunOk(std::u16string_view aText) {
        const Outcome outcome = Run(aText);
        ASSERT_EQ(outcome.Code, 0u) << Narrow(aText) << ": " << Narrow(outcome.Text);
    }
    // The text of a SIGNAL as the client's exception shows it (the reply's text without its details).
    static std::u16string SignalledText(const Outcome& aOutcome) {
        if (aOutcome.Code != krSqlSignalErrorCode) return u"(no signal: " + aOutcome.Text + u")";
        return EkrBaseException(aOutcome.Code, aOutcome.Text).GetProcessedErrorString();
    }
};

TEST_F(ErrorHandlingTest, SignalReachesTheClientWithItsCodeAndText) {
    const Outcome outcome = Run(u"SIGNAL 'Stock ' || 'too low: 100%'");
    EXPECT_EQ(outcome.Code, 15507u);
    EXPECT_EQ(Narrow(SignalledText(outcome)), "Stock too low: 100%");
    // A NULL text leaves the code's own message.
    EXPECT_EQ(Narrow(SignalledText(Run(u"SIGNAL NULL"))).rfind("A SIGNAL has been raised", 0), 0u);
    // Statements after the SIGNAL do not run.
    RunOk(u"CREATE TABLE t (a INTEGER)");
    EXPECT_EQ(Run(u"SIGNAL 'x'; INSERT INTO t VALUES (1)").Code, 15507u);
    RunOk(u"ASSERT TABLE t = TABLE t");
    EXPECT_EQ(Narrow(SignalledText(Run(u"INSERT INTO t VALUES (1); SIGNAL 'y'"))), "y");
}

TEST_F(ErrorHandlingTest, TryCatchesAndReportsTheError) {
    struct Case {
        const char16_t* Text;
        const char* Signalled;  // what the client finally sees signalled
    };
    const Case cases[] = {
        // The signalled text and code are what ERROR_MESSAGE and ERROR_CODE give in the handler.
        {u"TRY SIGNAL 'x y'; CATCH TRUE SIGNAL ERROR_MESSAGE; END", "x y"},
        {u"TRY SIGNAL 'x'; CATCH TRUE SIGNAL ERROR_CODE; END", "15507"},
        // Conditions see the error; only the first true one runs; unknown does not select.
        {u"TRY SIGNAL 'x'; CATCH ERROR_CODE <> 15507 SIGNAL 'a'; CATCH NULLIF(TRUE, TRUE) SIGNAL 'b'; "
         u"CATCH ERROR_MESSAGE = 'x' SIGNAL 'c'; CATCH TRUE SIGNAL 'd'; END",
         "c"},
        // No condition true: the error leaves unchanged.
        {u"TRY SIGNAL 'orig'; CATCH FALSE SIGNAL 'a'; END", "orig"},
        // A handler's error leaves the TRY; the caught error stays readable after the TRY ended.
        {u"TRY SIGNAL 'first'; CATCH TRUE END; SIGNAL ERROR_MESSAGE", "first"},
        {u"TRY TRY SIGNAL 'in'; CATCH TRUE SIGNAL 'handler ' || ERROR_MESSAGE; END; "
         u"CATCH TRUE SIGNAL 'outer ' || ERROR_MESSAGE; END",
         "outer handler in"},
        // Errors of binding belong to the protected statements too.
        {u"TRY SELECT * FROM nosuch; CATCH TRUE SIGNAL 'caught'; END", "caught"},
        {u"TRY UPDATE nosuch SET a = 1; CATCH TRUE SIGNAL 'caught'; END", "caught"},
        // Without an error the handlers do not run.
        {u"CREATE TABLE t (a INTEGER); TRY INSERT INTO t VALUES (1); CATCH TRUE SIGNAL 'ran'; END; SIGNAL "
         u"'after'",
         "after"},
    };
    for (const Case& c : cases) EXPECT_EQ(Narrow(SignalledText(Run(c.Text))), c.Signalled) << Narrow(c.Text);

    // A CATCH without statements swallows the error: the text succeeds and goes on.
    RunOk(u"TRY SIGNAL 'x'; CATCH TRUE END; INSERT INTO t VALUES (2)");
    // The statements inside bind as they run.
    RunOk(u"TRY UPDATE t SET a = a + 10 WHERE a = 2; CATCH FALSE END");
    RunOk(u"CREATE TABLE two (a INTEGER)");
    RunOk(u"INSERT INTO two VALUES (1); INSERT INTO two VALUES (12)");
    RunOk(u"ASSERT TABLE t = TABLE two");
}

TEST_F(ErrorHandlingTest, TryCatchesEngineErrorsWithTheirCodeAndFullMessage) {
    RunOk(u"CREATE TABLE k (a INTEGER, PRIMARY KEY (a))");
    RunOk(u"INSERT INTO k VALUES (1)");
    const Outcome plain = Run(u"INSERT INTO k VALUES (1)");
    ASSERT_NE(plain.Code, 0u);
    const Outcome code = Run(u"TRY INSERT INTO k VALUES (1); CATCH TRUE SIGNAL ERROR_CODE; END");
    EXPECT_EQ(Narrow(SignalledText(code)), std::to_string(plain.Code));
    const std::u16string message =
        SignalledText(Run(u"TRY INSERT INTO k VALUES (1); CATCH TRUE SIGNAL ERROR_MESSAGE; END"));
    // The whole decorated message of the caught error, code included.
    EXPECT_EQ(message.rfind(u"KorvidDB: ", 0), 0u) << Narrow(message);
    EXPECT_NE(message.find(u"/" + os::Utf8ToUtf16(std::to_string(plain.Code)) + u"]"), std::u16string::npos)
        << Narrow(message);
    // An error without an engine code gives 0.
    EXPECT_EQ(
        Narrow(SignalledText(Run(u"TRY INSERT INTO nosuch VALUES (1); CATCH TRUE SIGNAL ERROR_CODE; END"))),
        "0");
}

TEST_F(ErrorHandlingTest, CatchConditionsMustBeBoolean) {
    for (const char16_t* text :
         {u"TRY SIGNAL 'x'; CATCH 1 END", u"TRY SIGNAL 'x'; CATCH TRUE CATCH 'a' END"}) {
        const Outcome outcome = Run(text);
        EXPECT_NE(outcome.Code, 0u);
        EXPECT_NE(outcome.Text.find(u"CATCH phrases must be Boolean expressions"), std::u16string::npos)
            << Narrow(outcome.Text);
    }
    // Also for a TRY that is bound only when it runs (after a schema change of its text).
    const Outcome late = Run(u"CREATE TABLE late (a INTEGER); TRY SIGNAL 'x'; CATCH 1 END");
    EXPECT_NE(late.Text.find(u"CATCH phrases must be Boolean expressions"), std::u16string::npos)
        << Narrow(late.Text);
}

// A TRY would take a RETURN for the end of its own statements and carry on after it.
TEST_F(ErrorHandlingTest, ReturnInsideTryIsRefused) {
    for (const char16_t* text :
         {u"TRY RETURN; CATCH FALSE END", u"TRY SIGNAL 'x'; CATCH TRUE BEGIN RETURN; END; END"}) {
        const Outcome outcome = Run(text);
        EXPECT_NE(outcome.Text.find(u"Calling RETURN from within a TRY..CATCH..END block is not supported"),
                  std::u16string::npos)
            << Narrow(outcome.Text);
    }
}

TEST_F(ErrorHandlingTest, AssertTableReportsTheFirstDifference) {
    RunOk(u"CREATE TABLE a (k INTEGER, v VARCHAR(10))");
    RunOk(u"INSERT INTO a VALUES (1, 'one'); INSERT INTO a VALUES (2, 'two')");
    RunOk(u"CREATE TABLE same (k INTEGER, v VARCHAR(10))");
    RunOk(u"INSERT INTO same VALUES (1, 'one'); INSERT INTO same VALUES (2, 'two')");
    RunOk(u"CREATE TABLE swapped (k INTEGER, v VARCHAR(10))");
    RunOk(u"INSERT INTO swapped VALUES (2, 'two'); INSERT INTO swapped VALUES (1, 'one')");
    RunOk(u"CREATE TABLE longer (k INTEGER, v VARCHAR(10))");
    RunOk(
        u"INSERT INTO longer VALUES (1, 'one'); INSERT INTO longer VALUES (2, 'two'); "
        u"INSERT INTO longer VALUES (3, 'three')");
    RunOk(u"CREATE TABLE nulls (k INTEGER, v VARCHAR(10))");
    RunOk(u"INSERT INTO nulls VALUES (1, 'one'); INSERT INTO nulls VALUES (2, NULL)");
    RunOk(u"CREATE TABLE upper (K INTEGER, v VARCHAR(10))");
    RunOk(u"CREATE TABLE narrow (k INTEGER, v VARCHAR(9))");
    RunOk(u"CREATE TABLE typed (k INTEGER, v INTEGER)");
    RunOk(u"CREATE TABLE fewer (k INTEGER)");

    struct Case {
        const char16_t* Text;
        const char16_t* Error;  // nullptr: the tables are equal
    };
    const Case cases[] = {
        {u"ASSERT TABLE a = TABLE same", nullptr},
        {u"ASSERT TABLE a = TABLE swapped IGNORE ORDER", nullptr},
        {u"ASSERT TABLE a = TABLE swapped", u"Value of field 0 (k) differs in row 1 (1 vs 2)"},
        {u"ASSERT TABLE a = TABLE longer",
         u"Number of rows differ. Table a has 2 rows whereas table longer has 3 rows"},
        {u"ASSERT TABLE longer = TABLE a",
         u"Number of rows differ. Table longer has 3 rows whereas table a has 2 rows"},
        {u"ASSERT TABLE nulls = TABLE a", u"Value of field 1 (v) differs in row 2 (<null> vs two)"},
        {u"ASSERT TABLE a = TABLE nulls", u"Value of field 1 (v) differs in row 2 (two vs <null>)"},
        {u"ASSERT TABLE a = TABLE upper", u"The names of column #0 differs (k <> K)"},
        {u"ASSERT TABLE a = TABLE narrow", u"The size of column #1 (v) differs"},
        {u"ASSERT TABLE a = TABLE typed", u"The type of column #1 (v) differs"},
        {u"ASSERT TABLE a = TABLE fewer", u"Column counts differ"},
        {u"ASSERT TABLE a = TABLE nosuch", u"Error in statement: Unable to open table: \"nosuch\" "},
        {u"ASSERT TABLE nosuch = TABLE a", u"Error in statement: Unable to open table: \"nosuch\" "},
    };
    for (const Case& c : cases) {
        const Outcome outcome = Run(c.Text);
        if (c.Error == nullptr) {
            EXPECT_EQ(outcome.Code, 0u) << Narrow(c.Text) << ": " << Narrow(outcome.Text);
            continue;
        }
        EXPECT_NE(outcome.Code, 0u) << Narrow(c.Text);
        EXPECT_NE(outcome.Text.find(c.Error), std::u16string::npos)
            << Narrow(c.Text) << ": " << Narrow(outcome.Text);
    }
    // An assertion failure is caught like any other error, with its message.
    EXPECT_EQ(
        Narrow(SignalledText(Run(u"TRY ASSERT TABLE a = TABLE fewer; CATCH TRUE SIGNAL ERROR_MESSAGE; END"))),
        "KorvidDB: Column counts differ [no error code]");
}

}  // namespace
}  // namespace kr
