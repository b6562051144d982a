// Stored functions, triggers, procedural statements and error handling run together, from SQL texts
// that a client sends: the locals of function and trigger bodies, assignments to the rows of a firing,
// SIGNAL as a trigger's veto, and loops that leave or iterate through TRY.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "engine/foundation/memory_stream.h"
#include "engine/server/sql_reply_stream.h"
#include "engine/sql/ddl/ddl_test_support.h"
#include "engine/sql/routines/psm_errors.h"
#include "engine/sql/routines/trigger_firing.h"

namespace kr {
namespace {

using Lines = std::vector<std::string>;

std::string Narrow(std::u16string_view aText) { return os::Utf16ToUtf8(aText); }

class RoutinesTogether : public test_sql::DdlFixture {
  protected:
    using Outcome = DirectOutcome;

    RoutinesTogether() {
        Proxy = krAcquireDatabaseProxy(Db, 2048, dmPersistant);
        Monitor = krNewComponent<TkrSqlTriggerMonitor>();
        Monitor->SetServerEngine(Engine.get());
        Monitor->SetSqlEngine(Sql.get());
        Monitor->SetActive(true);
    }
    ~RoutinesTogether() override {
        Monitor->SetActive(false);
        Monitor.reset();
    }

    void ClientOk(std::u16string_view aText) {
        const Outcome outcome = ExecDirect(aText);
        ASSERT_EQ(outcome.Code, 0u) << Narrow(aText) << ": " << Narrow(outcome.Text);
    }
    // What the client sees signalled by aText (the texts below end with a SIGNAL of what they found).
    std::string Signalled(std::u16string_view aText) {
        const Outcome outcome = ExecDirect(aText);
        if (outcome.Code != krSqlSignalErrorCode) return "(no signal: " + Narrow(outcome.Text) + ")";
        return Narrow(EkrBaseException(outcome.Code, outcome.Text).GetProcessedErrorString());
    }
    Lines All(std::u16string_view aTable) { return Rows(*Open(aTable)); }

    TkrComponentOwned<TkrSqlTriggerMonitor> Monitor;
};

// --- Stored functions ------------------------------------------------------------------------------

TEST_F(RoutinesTogether, FunctionBodiesComputeWithTheirOwnLocals) {
    ClientOk(
        u"CREATE FUNCTION sum_but3(n INTEGER) RETURNS INTEGER BEGIN DECLARE i, s INTEGER DEFAULT 0; "
        u"WHILE i < n DO SET i = i + 1; IF i <> 3 THEN SET s = s + i; END IF; END WHILE; RETURN s; END");
    // A local named like a parameter does not replace it: the argument keeps the parameter's type.
    ClientOk(
        u"CREATE FUNCTION same(a INTEGER) RETURNS INTEGER BEGIN DECLARE a VARCHAR(1) DEFAULT 'x'; "
        u"RETURN a * 2; END");
    ClientOk(
        u"CREATE FUNCTION sign_of(a INTEGER) RETURNS INTEGER BEGIN IF a < 0 THEN RETURN -1; END IF; "
        u"WHILE TRUE DO IF a = 0 THEN RETURN 0; END IF; RETURN 1; END WHILE; RETURN 99; END");
    EXPECT_EQ(Signalled(u"SIGNAL CAST(sum_but3(5) AS VARCHAR(10))"), "12");
    EXPECT_EQ(Signalled(u"SIGNAL CAST(same(12345) AS VARCHAR(10))"), "24690");
    // RETURN inside IF (and inside WHILE) ends the call, and only the call: the caller's loop and its
    // own locals named like the function's go on.
    EXPECT_EQ(Signalled(u"SIGNAL CAST(sign_of(-5) AS VARCHAR(5)) || CAST(sign_of(0) AS VARCHAR(5)) || "
                        u"CAST(sign_of(7) AS VARCHAR(5))"),
              "-101");
    EXPECT_EQ(Signalled(u"DECLARE i, s INTEGER DEFAULT 0; WHILE i < 4 DO SET i = i + 1; "
                        u"SET s = s + 10 * sign_of(i - 2) + sum_but3(i); END WHILE; SIGNAL CAST(i AS "
                        u"VARCHAR(5)) || ',' || CAST(s AS VARCHAR(5))"),
              "4,24");  // signs -1, 0, 1, 1; sums 1, 3, 3, 7
    // Every call starts from the defaults again.
    EXPECT_EQ(Signalled(u"SIGNAL CAST(sum_but3(2) + sum_but3(2) AS VARCHAR(5))"), "6");
}

TEST_F(RoutinesTogether, TableFunctionAssignedToALocalGivesItsCursorText) {
    ClientOk(u"CREATE TABLE t (a INTEGER)");
    ClientOk(u"INSERT INTO t VALUES (1)");
    ClientOk(u"CREATE FUNCTION rows_of() RETURNS TABLE READS SQL DATA RETURN ((SELECT a FROM t))");
    const std::string text = Signalled(u"DECLARE x VARCHAR(60); SET x = rows_of(); SIGNAL x");
    EXPECT_TRUE(std::regex_match(text, std::regex(R"(\$\$ENCAPSULATED\$\$CURSOR[0-9A-F]{16})"))) << text;
}

TEST_F(RoutinesTogether, ReturnInsideTryOfAFunctionIsRefused) {
    ClientOk(u"CREATE FUNCTION in_try() RETURNS INTEGER BEGIN TRY RETURN 1; CATCH FALSE END; RETURN 2; END");
    ClientOk(
        u"CREATE FUNCTION in_catch() RETURNS INTEGER BEGIN TRY SIGNAL 'x'; CATCH TRUE RETURN 1; END; RETURN "
        u"2; END");
    for (const char16_t* text :
         {u"SIGNAL CAST(in_try() AS VARCHAR(5))", u"SIGNAL CAST(in_catch() AS VARCHAR(5))"}) {
        const Outcome outcome = ExecDirect(text);
        EXPECT_NE(outcome.Code, 0u);
        EXPECT_NE(outcome.Text.find(u"Calling RETURN from within a TRY..CATCH..END block is not supported"),
                  std::u16string::npos)
            << Narrow(outcome.Text);
    }
}

// --- Triggers ----------------------------------------------------------------------------------------

class TriggersTogether : public RoutinesTogether {
  protected:
    TriggersTogether() {
        ClientOk(u"CREATE TABLE t (a INTEGER, b INTEGER)");
        ClientOk(u"CREATE TABLE log (x VARCHAR(20))");
    }
};

TEST_F(TriggersTogether, BeforeTriggersAssignNewWithTheirLocals) {
    ClientOk(
        u"CREATE TRIGGER bi BEFORE INSERT ON t BEGIN DECLARE d INTEGER DEFAULT 10; SET d = d * NEW.a; "
        u"SET NEW.b = d; END");
    ClientOk(
        u"CREATE TRIGGER bu BEFORE UPDATE ON t BEGIN DECLARE d INTEGER; SET d = OLD.b + 1; SET NEW.b = d; "
        u"END");
    ClientOk(u"INSERT INTO t (a) VALUES (3)");
    EXPECT_EQ(All(u"t"), Lines{"3,30"});
    ClientOk(u"UPDATE t SET a = 4");
    EXPECT_EQ(All(u"t"), Lines{"4,31"});
    // Every firing starts from the defaults: a second row does not see the first one's d.
    ClientOk(u"INSERT INTO t (a) VALUES (5)");
    EXPECT_EQ(All(u"t"), (Lines{"4,31", "5,50"}));
}

TEST_F(TriggersTogether, RowsThatCannotChangeRefuseAssignments) {
    struct Case {
        const char16_t* Trigger;
        const char16_t* Write;
        Lines Rows;  // t after the refused write
    };
    const Case cases[] = {
        {u"CREATE TRIGGER x AFTER INSERT ON t SET NEW.b = 1", u"INSERT INTO t VALUES (2, 0)", {"1,0"}},
        {u"CREATE TRIGGER x AFTER UPDATE ON t SET NEW.b = 1", u"UPDATE t SET a = 5", {"1,0"}},
        {u"CREATE TRIGGER x BEFORE UPDATE ON t SET OLD.b = 1", u"UPDATE t SET a = 5", {"1,0"}},
        {u"CREATE TRIGGER x BEFORE DELETE ON t SET OLD.b = 1", u"DELETE FROM t", {"1,0"}},
    };
    ClientOk(u"INSERT INTO t VALUES (1, 0)");
    for (const Case& c : cases) {
        ClientOk(c.Trigger);
        const Outcome outcome = ExecDirect(c.Write);
        EXPECT_NE(outcome.Code, 0u) << Narrow(c.Trigger);
        EXPECT_NE(outcome.Text.find(u"The value of column t.b cannot be modified in this context"),
                  std::u16string::npos)
            << Narrow(c.Trigger) << ": " << Narrow(outcome.Text);
        EXPECT_EQ(All(u"t"), c.Rows) << Narrow(c.Trigger);
        ClientOk(u"DROP TRIGGER x");
    }
}

TEST_F(TriggersTogether, SignalInABeforeTriggerVetoesTheWrite) {
    ClientOk(u"INSERT INTO t VALUES (3, 0)");
    ClientOk(
        u"CREATE TRIGGER bd BEFORE DELETE ON t BEGIN DECLARE m VARCHAR(20); SET m = 'keep ' || CAST(OLD.a AS "
        u"VARCHAR(5)); SIGNAL m; END");
    EXPECT_EQ(Signalled(u"DELETE FROM t"), "keep 3");
    EXPECT_EQ(All(u"t"), Lines{"3,0"});
}

TEST_F(TriggersTogether, SignalInAnAfterTriggerTakesBackTheWriteAndEarlierTriggers) {
    ClientOk(u"CREATE TRIGGER a1 AFTER INSERT ON t INSERT INTO log VALUES ('a1')");
    ClientOk(u"CREATE TRIGGER a2 AFTER INSERT ON t WHEN (NEW.a = 2) SIGNAL 'no twos'");
    ClientOk(u"CREATE TRIGGER a3 AFTER INSERT ON t INSERT INTO log VALUES ('a3')");
    ClientOk(u"INSERT INTO t VALUES (1, 0)");
    EXPECT_EQ(Signalled(u"INSERT INTO t VALUES (2, 0)"), "no twos");
    EXPECT_EQ(All(u"t"), Lines{"1,0"});
    EXPECT_EQ(All(u"log"), (Lines{"a1", "a3"}));
}

// --- Error handling with loops and locals -------------------------------------------------------------

TEST_F(RoutinesTogether, ErrorHandlingWithLoopsAndLocals) {
    const struct {
        const char16_t* Text;
        const char* Signalled;
    } cases[] = {
        // LEAVE and ITERATE pass through the TRY to the loop around it.
        {u"DECLARE i INTEGER DEFAULT 0; WHILE TRUE DO SET i = i + 1; TRY IF i = 3 THEN LEAVE; END IF; "
         u"CATCH TRUE END; END WHILE; SIGNAL CAST(i AS VARCHAR(5))",
         "3"},
        {u"DECLARE i, s INTEGER DEFAULT 0; WHILE i < 5 DO SET i = i + 1; TRY IF i = 2 THEN ITERATE; END IF; "
         u"SIGNAL 'x'; CATCH TRUE SET s = s + i; END; END WHILE; SIGNAL CAST(s AS VARCHAR(5))",
         "13"},
        // ... and out of a handler.
        {u"DECLARE i INTEGER DEFAULT 0; WHILE TRUE DO SET i = i + 1; TRY SIGNAL 'x'; CATCH i = 4 LEAVE; "
         u"CATCH TRUE END; END WHILE; SIGNAL CAST(i AS VARCHAR(5))",
         "4"},
        // The caught message kept in a local outlives the TRY.
        {u"DECLARE m VARCHAR(40); TRY SIGNAL 'boom'; CATCH TRUE SET m = ERROR_MESSAGE; END; "
         u"SIGNAL 'got ' || m",
         "got boom"},
        // A SET that fails leaves the variable as it was.
        {u"DECLARE v INTEGER DEFAULT 7; TRY SET v = 'abc'; CATCH TRUE END; SIGNAL CAST(v AS VARCHAR(5))",
         "7"},
        {u"DECLARE v INTEGER DEFAULT 7; TRY SET v = (SELECT a FROM nosuch); CATCH TRUE END; "
         u"SIGNAL CAST(v AS VARCHAR(5))",
         "7"},
    };
    for (const auto& c : cases) EXPECT_EQ(Signalled(c.Text), c.Signalled) << Narrow(c.Text);
}

}  // namespace
}  // namespace kr
