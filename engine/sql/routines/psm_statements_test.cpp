// Procedural SQL run from text: DECLARE and SET with the locals of a tree, IF, WHILE and REPEAT with
// LEAVE and ITERATE, LOGMESSAGE and EXECUTE IMMEDIATE, and the stored forms of the nodes.
#include <gtest/gtest.h>

#include "engine/foundation/memory_stream.h"
#include "engine/sql/expr/conditions.h"
#include "engine/sql/expr/literals.h"
#include "engine/sql/query/select_test_support.h"
#include "engine/sql/routines/psm_control.h"
#include "engine/sql/routines/psm_dynamic.h"
#include "engine/sql/routines/psm_locals.h"
#include "engine/sql/tree/psm_stream.h"
#include "engine/sql/tree/sql_flow_statements.h"
#include "engine/storage/deadline.h"

namespace kr {
namespace {

using Lines = std::vector<std::string>;

// Turns the engine's UTF-16 text into UTF-8, so that results can be compared with the narrow
// literals of the cases and printed in failure messages.
std::string Narrow(std::u16string_view aText) { return os::Utf16ToUtf8(aText); }

// Each test starts with table one holding the single row x = 1 and with an empty table log. The
// single row makes "SELECT a, b FROM one" return the locals exactly once; the column n of log
// records which passes of a loop got as far as an INSERT.
class PsmTest : public test_select::SelectTest {
  protected:
    PsmTest() {
        Create(u"one", {{u"x", krtInt32}});
        auto one = Open(u"one");
        Insert(*one, {os::Variant(1)});
        Create(u"log", {{u"n", krtInt32}});
    }
    // Compiles and runs aText as the owner of a tree does: its locals defined in a fresh context. The
    // rows of the result cursor, "(no cursor)" without one.
    Lines Exec(std::u16string_view aText, int32_t* aRowsAffected = nullptr) {
        TkrSqlBlock& block = Prepare(aText);
        // The whole tree is searched, so a DECLARE nested in a branch or loop is collected too.
        // This has to come before Execute, because running a DECLARE of variables defines nothing:
        // without DefineLocals the text would find none of its variables.
        const TkrSqlLocalList locals = krCollectSqlLocals(block);
        TkrSqlContext context(Proxy.get(), os::Now(), nullptr);
        context.DefineLocals(locals);
        TkrAbstractCursor* cursor = nullptr;
        int32_t affected = 0;
        int32_t read = 0;
        EXPECT_EQ(block.Execute(&context, false, cursor, affected, read), 0u);
        if (aRowsAffected != nullptr) *aRowsAffected = affected;
        // A query without rows gives an empty list, so the marker keeps "no result at all" apart
        // from "a result with no rows".
        if (cursor == nullptr) return {"(no cursor)"};
        // The proxy takes the cursor over. It is declared after the context and the locals, so it
        // is destroyed before them and the rows are read while both still exist.
        TkrSqlTableProxy result(nullptr, Proxy.get(), static_cast<TkrSqlAbstractCursor*>(cursor), u"", u"",
                                somReadOnly, false);
        return Rows(result);
    }
    // Compiles aText on the fixture's statement.
    TkrSqlBlock& Prepare(std::u16string_view aText) {
        // The block returned lives inside Compiled. The next Prepare or Exec replaces Compiled, so
        // a reference to the block or to one of its statements must not be used beyond that call.
        Compiled = krCompileSql(aText);
        TkrSqlBlock& block = Compiled->Block();
        // Running a text needs the owner statement and the database. Tests that just inspect, copy
        // or stream a tree assign Compiled directly and leave these two steps out.
        block.SetOwnerStatement(Statement, Proxy.get());
        block.SetDatabase(Proxy.get());
        return block;
    }
    std::string ExecError(std::u16string_view aText) {
        // Compilation happens inside the lambda as well, so errors of the compiler and errors of
        // the execution are both caught here. A text that runs without error yields "(nothing
        // raised)", which then fails the comparison with the expected message.
        return Narrow(test_sql::RaisedMessage([&] { Exec(aText); }));
    }
    // The first statement of the text compiled last, as a T.
    template <class T>
    T& First() {
        TkrSqlRootNode* statement = Compiled->Block().Statement(0);
        // The static_cast below checks nothing itself, so a statement of another class is reported
        // here under its real class name.
        EXPECT_TRUE(statement->Is<T>()) << Narrow(statement->ClassName());
        return static_cast<T&>(*statement);
    }
};

// A text and the rows expected of its result, one string per row, with the columns joined by
// commas and NULL shown as <null>.
struct TextCase {
    std::u16string_view Text;
    Lines Rows;
};

TEST_F(PsmTest, LocalsTakeTheirDefaultsAndAssignments) {
    // Two cases show when defaults apply. In the one with v, the DECLARE in the untaken IF is met
    // first, so v starts as 'ab' before the first SET runs and becomes 'abx'; the later INTEGER
    // declaration has no effect. In the one with k, the default 10 is set once and three passes
    // add 1 each, giving 13; a reset in every pass would give 11.
    const TextCase cases[] = {
        // Every name of a list gets its own copy of the default.
        {u"DECLARE a, b INTEGER DEFAULT 5; SET b = 7; SELECT a, b FROM one", {"5,7"}},
        // Names match without regard to case.
        {u"DECLARE Total INTEGER; SET TOTAL = 1; SET total = Total + 1; SELECT TOTAL FROM one", {"2"}},
        // A variable exists with its default from the first statement on, wherever its DECLARE stands,
        // and the first declaration met wins.
        {u"SET v = v || 'x'; IF FALSE THEN DECLARE v VARCHAR(5) DEFAULT 'ab'; END IF; DECLARE v INTEGER "
         u"DEFAULT 4; "
         u"SELECT v FROM one",
         {"abx"}},
        // A local declared in a loop body is set to its default once per execution.
        {u"DECLARE i INTEGER DEFAULT 0; WHILE i < 3 DO DECLARE k INTEGER DEFAULT 10; SET k = k + 1; "
         u"SET i = i + 1; END WHILE; SELECT k FROM one",
         {"13"}},
        {u"DECLARE s VARCHAR(5) DEFAULT 'd'; SET s = 'x'; SET s = DEFAULT; SELECT s FROM one", {"d"}},
        {u"DECLARE s VARCHAR(5) DEFAULT 'd'; SET s = NULL; SELECT s FROM one", {"<null>"}},
        {u"DECLARE s VARCHAR(5) DEFAULT EMPTY; DECLARE u VARCHAR(5) DEFAULT CURRENT_USER; SELECT s, u FROM "
         u"one",
         {"<null>,<null>"}},
        // Trailing blanks beyond the size are disregarded; NULL is not size-checked.
        {u"DECLARE c CHAR(3); SET c = 'abc   '; SELECT c FROM one", {"abc"}},
        {u"DECLARE c CHAR(3) DEFAULT 'a'; SET c = NULL; SELECT c FROM one", {"<null>"}},
        {u"DECLARE n INTEGER; SET n = 2 * 21; SELECT n FROM one", {"42"}},
    };
    for (const TextCase& c : cases) EXPECT_EQ(Exec(c.Text), c.Rows) << Narrow(c.Text);
}

TEST_F(PsmTest, AssignmentErrors) {
    // The sizes in the messages follow from the trimmed value. 'a' || 'bc ' is 'abc ' and counts
    // as 3 against 2 once the trailing blank is disregarded. For NVARCHAR both numbers count two
    // per character: 'abc' gives 6 and the declared 2 gives 4. In "SET one.x = 2" position 9 is
    // that of x, not of the alias.
    const struct {
        std::u16string_view Text;
        const char* Message;
    } cases[] = {
        {u"SET nope = 1", "Could not resolve \"nope\""},
        {u"SET nope = NULL", "Error in TkrSqlContext.SetValue - local variable nope not found"},
        {u"SET nope = DEFAULT", "Error in TkrSqlContext.SetValue - local variable nope not found"},
        {u"SET one.x = DEFAULT", "DEFAULT cannot be used in this context"},
        // Outside a trigger no statement exposes a row under an alias.
        {u"SET one.x = 2", "No node could resolve the column one.x  at line 1, pos 9"},
        {u"DECLARE c CHAR(3); SET c = 'abcdef'",
         "Source string data is too wide (6) for the target field (3)"},
        {u"DECLARE v VARCHAR(2); SET v = 'a' || 'bc '",
         "Source string data is too wide (3) for the target field (2)"},
        {u"DECLARE w NVARCHAR(2); SET w = 'abc'",
         "Source string data is too wide (6) for the target field (4)"},
        {u"DECLARE ts TIMESTAMP; SET ts = CURRENT_TIME",
         "You cannot directly assign an expression of type TIME to a variable of type TIMESTAMP"},
        {u"DECLARE a, b CURSOR FOR SELECT x FROM one", "DECLARE CURSOR must have only one local name"},
    };
    // The whole message is compared, including the position, so a change of wording or a shifted
    // token in a text shows up here.
    for (const auto& c : cases) EXPECT_EQ(ExecError(c.Text), c.Message) << Narrow(c.Text);
}

TEST_F(PsmTest, BranchesAndLoops) {
    // The nested case traced: for each i the inner loop logs 10 * i + 1, skips the INSERT at j =
    // 2, logs 10 * i + 3 and leaves at j = 4. The outer loop goes on each time, so i = 1, 2, 3
    // give 11, 13, 21, 23, 31, 33. The ELSEIF with 1 / 0 would raise an error if its condition
    // were evaluated after the first branch was taken.
    const TextCase cases[] = {
        // Only a true condition is met: NULL takes the ELSE, an unknown ELSEIF is skipped.
        {u"DECLARE r INTEGER; IF NULL THEN SET r = 1; ELSE SET r = 2; END IF; SELECT r FROM one", {"2"}},
        {u"DECLARE r INTEGER; IF 1 = 2 THEN SET r = 1; ELSEIF NULL THEN SET r = 2; ELSEIF 1 = 1 THEN SET r = "
         u"3; "
         u"ELSEIF 2 = 2 THEN SET r = 4; ELSE SET r = 5; END IF; SELECT r FROM one",
         {"3"}},
        {u"DECLARE r INTEGER DEFAULT 0; IF FALSE THEN SET r = 1; END IF; SELECT r FROM one", {"0"}},
        // A later condition is not evaluated once a branch was taken.
        {u"DECLARE r INTEGER; IF 1 = 1 THEN SET r = 1; ELSEIF 1 / 0 = 1 THEN SET r = 2; END IF; SELECT r "
         u"FROM one",
         {"1"}},
        {u"DECLARE i INTEGER DEFAULT 0; WHILE NULL DO SET i = i + 1; END WHILE; SELECT i FROM one", {"0"}},
        // REPEAT runs its body at least once, and UNTIL NULL runs until LEAVE.
        {u"DECLARE i INTEGER DEFAULT 0; REPEAT SET i = i + 1; UNTIL TRUE END REPEAT; SELECT i FROM one",
         {"1"}},
        {u"DECLARE i INTEGER DEFAULT 0; REPEAT SET i = i + 1; IF i = 4 THEN LEAVE; END IF; UNTIL NULL END "
         u"REPEAT; "
         u"SELECT i FROM one",
         {"4"}},
        // LEAVE in an IF ends the loop at once: the rest of the body does not run, the statements after the
        // loop do.
        {u"DECLARE i INTEGER DEFAULT 0; WHILE i < 10 DO SET i = i + 1; IF i = 3 THEN LEAVE; END IF; "
         u"INSERT INTO log VALUES (i); END WHILE; INSERT INTO log VALUES (100); SELECT n FROM log ORDER BY n",
         {"1", "2", "100"}},
        // ITERATE skips the rest of the body: WHILE tests its condition again, REPEAT its UNTIL.
        {u"DECLARE i INTEGER DEFAULT 0; WHILE i < 5 DO SET i = i + 1; IF i = 2 THEN ITERATE; END IF; "
         u"INSERT INTO log VALUES (i); END WHILE; SELECT n FROM log ORDER BY n",
         {"1", "3", "4", "5"}},
        {u"DECLARE i INTEGER DEFAULT 0; REPEAT SET i = i + 1; IF i < 3 THEN ITERATE; END IF; "
         u"INSERT INTO log VALUES (i); UNTIL i >= 3 END REPEAT; SELECT n FROM log ORDER BY n",
         {"3"}},
        // In nested loops LEAVE and ITERATE act on the innermost loop only.
        {u"DECLARE i, j INTEGER DEFAULT 0; WHILE i < 3 DO SET i = i + 1; SET j = 0; "
         u"WHILE TRUE DO SET j = j + 1; IF j = 2 THEN ITERATE; END IF; IF j > 3 THEN LEAVE; END IF; "
         u"INSERT INTO log VALUES (10 * i + j); END WHILE; END WHILE; SELECT n FROM log ORDER BY n",
         {"11", "13", "21", "23", "31", "33"}},
        // A LEAVE inside BEGIN ... END inside the loop stops the block and the loop.
        {u"DECLARE i INTEGER DEFAULT 0; WHILE TRUE DO SET i = i + 1; BEGIN IF i = 2 THEN LEAVE; END IF; "
         u"INSERT INTO log VALUES (i); END; END WHILE; SELECT n FROM log ORDER BY n",
         {"1"}},
    };
    for (const TextCase& c : cases) {
        // The cases share the table log. Without emptying it, the rows of one case would appear in
        // the result of the next.
        Exec(u"DELETE FROM log");
        EXPECT_EQ(Exec(c.Text), c.Rows) << Narrow(c.Text);
    }
}

TEST_F(PsmTest, LoopExitsOutsideLoopsAreRefused) {
    // An IF or a BEGIN block is not a loop, so wrapping the exit in one does not make it legal.
    // The messages name the statements BREAK and CONTINUE, as their text form does, although the
    // SQL words are LEAVE and ITERATE.
    const struct {
        std::u16string_view Text;
        const char* Message;
    } cases[] = {
        {u"LEAVE", "BREAK may not appear outside loops"},
        {u"ITERATE", "CONTINUE may not appear outside loops"},
        {u"IF TRUE THEN LEAVE; END IF", "BREAK may not appear outside loops"},
        {u"BEGIN ITERATE; END", "CONTINUE may not appear outside loops"},
    };
    for (const auto& c : cases) EXPECT_EQ(ExecError(c.Text), c.Message) << Narrow(c.Text);
}

TEST_F(PsmTest, AnErrorInABodyEndsTheLoopAndLeavesNoScopeBehind) {
    // Pass 1 logs 1; pass 2 logs 2 and then fails, because 'abc' cannot be assigned to the INTEGER
    // i. The loop has no other way out, so it is the error that ends it.
    const std::u16string_view text =
        u"DECLARE i INTEGER DEFAULT 0; WHILE TRUE DO SET i = i + 1; "
        u"INSERT INTO log VALUES (i); IF i = 2 THEN SET i = 'abc'; END IF; END WHILE";
    const std::string message = ExecError(text);
    // Just the start of the message is checked; the rest is printed if the check fails.
    EXPECT_EQ(message.rfind("Error in statement: Type mismatch", 0), 0u) << message;
    // The rows inserted before the failure stay in the table: the error ends the text but does not
    // undo its earlier statements.
    EXPECT_EQ(Exec(u"SELECT n FROM log ORDER BY n"), (Lines{"1", "2"})) << "the rows of the passes before";
    // Every scope was popped on the way out: the same context runs the text again.
    TkrSqlBlock& block = Prepare(text);
    // These steps are done by hand instead of through Exec, which would create a fresh context for
    // each run and so could not show what a failed run leaves behind in it.
    const TkrSqlLocalList locals = krCollectSqlLocals(block);
    TkrSqlContext context(Proxy.get(), os::Now(), nullptr);
    TkrAbstractCursor* cursor = nullptr;
    int32_t affected = 0, read = 0;
    for (int pass = 0; pass < 2; ++pass) {
        // Defining the locals again puts i back to 0. The failed SET leaves i at 2, so without
        // this step the second pass would go on with 3, not meet i = 2 again and loop without end.
        context.DefineLocals(locals);
        EXPECT_NE(test_sql::RaisedMessage([&] { block.Execute(&context, false, cursor, affected, read); }),
                  u"(nothing raised)");
        EXPECT_FALSE(context.HasExecScope());
    }
}

TEST_F(PsmTest, ALoopRunsUnderTheThreadDeadline) {
    // The condition is TRUE and the body has no LEAVE, so nothing in the text itself can end this
    // loop; the test finishes because the loop checks the deadline of its thread.
    krSetThreadDeadline(200, true);
    const uint32_t code = test_sql::RaisedCode(
        [&] { Exec(u"DECLARE i INTEGER DEFAULT 0; WHILE TRUE DO SET i = i + 1; END WHILE"); });
    // The deadline belongs to the thread and not to the execution. It is reset before the check so
    // that later tests on the same thread do not run under it; the error has already been caught
    // by RaisedCode, so this line is reached.
    krSetThreadDeadline(0, true);
    EXPECT_EQ(code, 15461u);
}

TEST_F(PsmTest, TheStatementObjectDefinesTheLocalsOfItsText) {
    // Here the statement object compiles the text and defines the locals, in place of the steps
    // that Exec does by hand. The loop appends '1', '2' and '3' to the empty default of s, so the
    // row reads 3,123 followed by the result of the test on the year.
    const auto run = RunAsClient(
        u"DECLARE i INTEGER DEFAULT 0; DECLARE s VARCHAR(20) DEFAULT ''; DECLARE d DATE DEFAULT "
        u"CURRENT_DATE; "
        u"WHILE i < 3 DO SET i = i + 1; SET s = s || CAST(i AS VARCHAR(2)); END WHILE; "
        u"SELECT i, s, EXTRACT(YEAR FROM d) > 2000 FROM one",
        omReadOnly);
    // The check has to stop the test, since the proxy below reads through this pointer.
    ASSERT_NE(run->Cursor, nullptr);
    // The proxies take the cursors they read.
    TkrSqlTableProxy result(nullptr, Proxy.get(), static_cast<TkrSqlAbstractCursor*>(run->Cursor), u"", u"",
                            somReadOnly, false);
    // The proxy has taken the cursor, so the pointer in run is cleared to leave it with a single
    // owner.
    run->Cursor = nullptr;
    EXPECT_EQ(Rows(result), (Lines{"3,123,True"})) << "the defaults see the clock of the execution";
    // Each execution starts afresh from the defaults.
    TkrMemoryStream reply;
    TkrAbstractCursor* again = nullptr;
    // The same statement object is executed a second time, while the proxy over the first result
    // is still alive.
    ASSERT_EQ(run->Statement->Exec(again, omReadOnly, &reply), 0u);
    ASSERT_NE(again, nullptr);
    TkrSqlTableProxy second(nullptr, Proxy.get(), static_cast<TkrSqlAbstractCursor*>(again), u"", u"",
                            somReadOnly, false);
    EXPECT_EQ(Rows(second), (Lines{"3,123,True"}));
}

TEST_F(PsmTest, LocalsOfATreeAreCollectedInWalkOrder) {
    // THEN, then ELSE, then the ELSEIF branches; a parameter given first wins over every local.
    Compiled = krCompileSql(
        u"IF TRUE THEN DECLARE a INTEGER; ELSEIF TRUE THEN DECLARE b, c INTEGER; "
        u"ELSE DECLARE b VARCHAR(3); END IF; WHILE FALSE DO DECLARE A DOUBLE PRECISION; END WHILE; "
        u"REPEAT DECLARE d INTEGER; UNTIL TRUE END REPEAT");
    // The list holds the address of this definition, so the object has to live as long as locals
    // does.
    TkrSqlRoutineParmDef parameter(u"D", krtDouble, 0, 0, u"", 0, u"", 0, pmIn, dtNull, nullptr);
    // The walk decides which definition wins: b comes from the ELSE as VARCHAR, because the ELSE
    // is visited before the ELSEIF branch that declares b as INTEGER. The later A repeats a, and d
    // loses to the given D, as case does not count. D was given first but is expected last, so the
    // order of the list does not tell the order of entry.
    const TkrSqlLocalList locals = krCollectSqlLocals(Compiled->Block(), {{u"D", &parameter}});
    std::vector<std::string> names;
    for (const auto& [name, def] : locals)
        names.push_back(Narrow(name) + ":" + std::to_string(static_cast<int>(def->FDataType)));
    const auto type = [](TkrFieldType aType) { return std::to_string(static_cast<int>(aType)); };
    EXPECT_EQ(names, (Lines{"a:" + type(krtInt32), "b:" + type(krtNullString), "c:" + type(krtInt32),
                            "D:" + type(krtDouble)}));
}

TEST_F(PsmTest, TextForms) {
    // DEFAULT and NULL give the same text, because both are a SET without a source expression. The
    // two blanks arise where "SET x = " is followed by " NULL". The text form alone therefore does
    // not tell these two statements apart.
    const struct {
        std::u16string_view Text;
        const char* Form;
    } cases[] = {
        {u"SET x = DEFAULT", "SET x =  NULL"},
        {u"SET x = NULL", "SET x =  NULL"},
        {u"SET t.x = 1", "SET t.x = "},
        {u"DECLARE a, b INTEGER DEFAULT 1", "DECLARE a, b"},
        {u"REPEAT SET i = i + 1; UNTIL i > 3 END REPEAT", " REPEAT SET i = "},
        {u"WHILE i < 3 DO LEAVE; ITERATE; END WHILE", "WHILE "},
        {u"IF a = 1 THEN LEAVE; ELSEIF a = 2 THEN ITERATE; ELSE LEAVE; END IF", "IF "},
    };
    for (const auto& c : cases) {
        Compiled = krCompileSql(c.Text);
        const std::string form = Narrow(Compiled->Block().Statement(0)->ToString());
        // rfind with position 0 tests whether the text starts with the given form, so the cases
        // leave open how the expressions behind it are written.
        EXPECT_EQ(form.rfind(c.Form, 0), 0u) << form;
    }
    Compiled = krCompileSql(u"WHILE i < 3 DO LEAVE; ITERATE; END WHILE");
    const std::string loop = Narrow(Compiled->Block().Statement(0)->ToString());
    // The text form is not the source text: LEAVE comes out as BREAK and ITERATE as CONTINUE, each
    // with its semicolon. The exact blanks are part of what is checked.
    EXPECT_NE(loop.find(" DO BREAK; CONTINUE;  END WHILE"), std::string::npos) << loop;
    Compiled = krCompileSql(u"IF a = 1 THEN LEAVE; ELSEIF a = 2 THEN ITERATE; ELSE LEAVE; END IF");
    const std::string branch = Narrow(Compiled->Block().Statement(0)->ToString());
    EXPECT_NE(branch.find(" THEN BREAK;  ELSEIF "), std::string::npos) << branch;
    EXPECT_NE(branch.find(" THEN CONTINUE;  ELSE BREAK;  END IF"), std::string::npos) << branch;
}

// Writes aNode as a node frame and reads it back under aParent.
std::unique_ptr<TkrSqlNode> RoundTrip(const TkrSqlNode& aNode, TkrSqlNode* aParent) {
    TkrMemoryStream stream;
    TkrSqlPSMWriter writer(stream);
    writer.WriteNode(aNode);
    // Writing leaves the position at the end of the stream, so it has to go back to the start
    // before the reader can find the node.
    stream.SetPosition(0);
    TkrSqlPSMReader reader(stream);
    return reader.ReadNode(aParent);
}

TEST_F(PsmTest, NodesSurviveStreamsAndCopies) {
    const std::u16string_view texts[] = {
        u"DECLARE a, b VARCHAR(8) DEFAULT 'x'",
        u"DECLARE n NUMERIC(10, 2) DEFAULT CURRENT_TIMESTAMP",
        u"DECLARE c CURSOR FOR SELECT x FROM one WHERE x > 0",
        u"SET v = 1 + 2",
        u"SET v = NULL",
        u"SET v = DEFAULT",
        u"SET a.v = 'q'",
        u"IF a = 1 THEN SET b = 1; ELSEIF a = 2 THEN SET b = 2; ELSEIF a = 3 THEN LEAVE; ELSE SET b = 3; END "
        u"IF",
        u"IF a = 1 THEN SET b = 1; END IF",
        u"WHILE a < 3 DO SET a = a + 1; ITERATE; END WHILE",
        u"REPEAT SET a = a + 1; UNTIL a > 3 END REPEAT",
        u"EXECUTE IMMEDIATE 'SELECT ' || v || ' FROM one'",
    };
    for (const std::u16string_view text : texts) {
        // The texts are compiled but not run, so names such as v and a need no DECLARE; an unknown
        // local is reported on execution.
        Compiled = krCompileSql(text);
        TkrSqlBlock& block = Compiled->Block();
        const TkrSqlRootNode& node = *block.Statement(0);
        // The node is read under the block that also holds the original, so both have the same
        // parent when they are compared.
        const std::unique_ptr<TkrSqlNode> read = RoundTrip(node, &block);
        EXPECT_TRUE(read->Equals(node)) << Narrow(text);
        // Equality, text and class are checked separately because the text shows just a part of a
        // node: a DECLARE writes its names without types or defaults, and a SET to DEFAULT reads
        // like a SET to NULL.
        EXPECT_EQ(read->ToString(), node.ToString());
        EXPECT_EQ(&read->ClassType(), &node.ClassType());
        const std::unique_ptr<TkrSqlNode> copy = node.Clone(&block);
        EXPECT_TRUE(copy->Equals(node)) << Narrow(text);
        // Streaming the copy as well shows that Clone carried over what the stored form needs, not
        // just what the comparison of copy and original looks at.
        EXPECT_TRUE(RoundTrip(*copy, &block)->Equals(node)) << Narrow(text);
    }
    // Different statements are not equal.
    Compiled = krCompileSql(
        u"SET v = 1; SET v = 2; WHILE TRUE DO LEAVE; END WHILE; REPEAT LEAVE; UNTIL TRUE END REPEAT");
    TkrSqlBlock& block = Compiled->Block();
    // The two SET statements differ in nothing but the value assigned, so Equals has to go down
    // into the source expression.
    EXPECT_FALSE(block.Statement(0)->Equals(*block.Statement(1)));
    EXPECT_FALSE(block.Statement(2)->Equals(*block.Statement(3))) << "WHILE and REPEAT of the same parts";
}

TEST_F(PsmTest, RepeatWritesItsConditionFirst) {
    Compiled = krCompileSql(u"REPEAT LEAVE; UNTIL TRUE END REPEAT");
    auto& loop = First<TkrSqlREPEAT>();
    TkrMemoryStream whole;
    TkrSqlPSMWriter(whole).WriteNode(loop);
    TkrMemoryStream parts;
    TkrSqlPSMWriter writer(parts);
    // The expected tail is put together in stored order: first the condition, then the body, the
    // reverse of the order in the SQL text. A reader that took them in text order would not fit
    // the streams written this way.
    writer.WriteNode(*loop.Cond());
    writer.WriteNode(*loop.Block());
    const auto tail = StreamBytes(parts);
    const auto bytes = StreamBytes(whole);
    // The whole must be longer because the frame and fields of the loop node come before the two
    // parts. The check also has to stop the test, since the comparison below steps back from the
    // end by the size of the tail.
    ASSERT_GT(bytes.size(), tail.size());
    EXPECT_TRUE(std::equal(tail.begin(), tail.end(), bytes.end() - static_cast<std::ptrdiff_t>(tail.size())));
}

TEST_F(PsmTest, DeclareStreamsOfEveryForm) {
    Compiled = krCompileSql(u"DECLARE a INTEGER DEFAULT 7");
    auto& declare = First<TkrSqlDECLAREStatement>();
    TkrMemoryStream current;
    TkrSqlPSMWriter currentWriter(current);
    // The statement is saved directly and not through WriteNode, so there is no node frame in
    // front and the marker is at the very start of the bytes.
    declare.SaveToStream(currentWriter);
    const auto bytes = StreamBytes(current);
    ASSERT_GE(bytes.size(), 8u);
    // The integers are stored with the low byte first: -3 is 0xFFFFFFFD and becomes FD FF FF FF,
    // and the count 1 becomes 01 00 00 00.
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 8),
              (std::vector<uint8_t>{0xFD, 0xFF, 0xFF, 0xFF, 1, 0, 0, 0}))
        << "marker -3, then the count";

    // The older forms: no marker (the count first), and -2 with one cursor query after the list.
    Compiled = krCompileSql(u"SELECT x FROM one");
    // Assigning Compiled above ended the tree that declare belongs to; from here on just the
    // select of the new tree is used, and it has to stay in place until the last form is written.
    const TkrSqlRootNode& select = *Compiled->Block().Statement(0);
    // Writes one local as the older forms store it: the same fields in the same order as the
    // current form, but without the optional cursor query that now ends each local. An additional
    // or missing field here would shift everything read after it.
    const auto local = [](TkrSqlPSMWriter& aWriter, std::u16string_view aName) {
        aWriter.WriteLString(aName);
        aWriter.WriteInt(krtInt32);
        aWriter.WriteInt(0);
        aWriter.WriteInt(0);
        aWriter.WriteLString(u"");
        aWriter.WriteLString(u"");
        aWriter.WriteInt(0);
        aWriter.WriteInt(0);
        aWriter.WriteInt(dtNull);
        aWriter.WriteNodeOpt(nullptr);
    };
    struct FormCase {
        int32_t Marker;  // 0 for the form without marker
        bool Cursor;
        Lines Locals;  // name:cursor?
    };
    // A count is not negative, so a reader can tell a leading 2 from the markers -2 and -3. In the
    // last case the stream says 2 locals but 3 are expected: the query after the list becomes a
    // further cursor local under the last name, q, while the plain q stays.
    for (const FormCase& c : {FormCase{0, false, {"p:0", "q:0"}}, FormCase{-2, false, {"p:0", "q:0"}},
                              FormCase{-2, true, {"p:0", "q:0", "q:1"}}}) {
        TkrMemoryStream stream;
        TkrSqlPSMWriter writer(stream);
        if (c.Marker != 0) writer.WriteInt(c.Marker);
        writer.WriteInt(2);
        local(writer, u"p");
        local(writer, u"q");
        // The -2 form has this optional node even without a cursor, when it is written as absent;
        // the form without marker ends right after its last local.
        if (c.Marker == -2) writer.WriteNodeOpt(c.Cursor ? &select : nullptr);
        stream.SetPosition(0);
        TkrSqlPSMReader reader(stream);
        TkrSqlDECLAREStatement read(nullptr);
        read.LoadFromStream(reader);
        Lines locals;
        for (int32_t i = 0; i < read.LocalCount(); ++i)
            locals.push_back(Narrow(read.GetLocal(i).NameStr()) + ":" +
                             (read.GetLocal(i).CursorSelect() != nullptr ? "1" : "0"));
        EXPECT_EQ(locals, c.Locals) << c.Marker;
        EXPECT_EQ(read.CursorSelect() != nullptr, c.Cursor);
        // Loading must use up exactly the bytes of its form. Anything left over or read beyond
        // would put the next node of a larger stream at the wrong position.
        EXPECT_EQ(stream.Position(), stream.Size());
    }
}

TEST_F(PsmTest, CorruptStreamsAreRefused) {
    // As integers with the low byte first, these are the marker -4; the marker -3 with the count
    // 2147483647 and nothing behind it; and the marker -3 with the count 1 but no local.
    const std::vector<std::vector<uint8_t>> streams = {
        {0xFC, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0},              // an unknown marker
        {0xFD, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F},  // a count far beyond the bytes
        {0xFD, 0xFF, 0xFF, 0xFF, 1, 0, 0, 0},              // a local missing
    };
    for (const auto& bytes : streams) {
        TkrMemoryStream stream;
        stream.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
        stream.SetPosition(0);
        TkrSqlPSMReader reader(stream);
        TkrSqlDECLAREStatement read(nullptr);
        // Any error will do: the check is that loading fails instead of returning a partly filled
        // statement, not which message is raised.
        EXPECT_NE(test_sql::RaisedMessage([&] { read.LoadFromStream(reader); }), u"(nothing raised)");
    }
}

TEST_F(PsmTest, ACursorDeclarationHandsItsQueryToTheCursorLocal) {
    TkrSqlBlock& block = Prepare(u"DECLARE c CURSOR FOR SELECT x FROM one");
    auto& declare = First<TkrSqlDECLAREStatement>();
    ASSERT_EQ(declare.LocalCount(), 1);
    // The definition points to the query that the statement owns and not to a copy, so it must not
    // be used once the statement is gone.
    EXPECT_EQ(declare.GetLocal(0).CursorSelect(), declare.CursorSelect());
    // The definition the context holds for the name (here one entered before the tree's, as a routine's
    // parameter is) is the one that gets the query.
    TkrSqlRoutineParmDef first(u"C", krtInt32, 0, 0, u"", 0, u"", 0, pmInOut, dtNull, nullptr);
    // C is entered before the tree's own c, and since names match without regard to case, it is
    // the definition that the context keeps. It has no query yet; Execute looks the name up in the
    // context and gives the query to what it finds there, not to the statement's own local.
    TkrSqlContext context(Proxy.get(), os::Now(), nullptr);
    context.DefineLocals(krCollectSqlLocals(block, {{u"C", &first}}));
    TkrAbstractCursor* cursor = nullptr;
    int32_t affected = 0, read = 0;
    EXPECT_EQ(declare.Execute(&context, false, cursor, affected, read), 0u);
    EXPECT_EQ(first.CursorSelect(), declare.CursorSelect());
    // A declaration whose name the context does not know is an internal failure.
    TkrSqlContext empty(Proxy.get(), os::Now(), nullptr);
    // No locals were defined in this context, so the lookup of c finds nothing to receive the
    // query. Just the beginning of the message is checked.
    EXPECT_EQ(Narrow(test_sql::RaisedMessage([&] {
                  declare.Execute(&empty, false, cursor, affected, read);
              })).rfind("Assertion failure", 0),
              0u);
}

TEST_F(PsmTest, TablesReadInsideBranchesAndLoopsAreReferredTo) {
    // The table stands in a different place in each text: in a loop body, in an ELSEIF branch, in
    // a subquery of an IF or WHILE condition, and in the source of a SET. RefersTo has to descend
    // into all of these.
    const std::u16string_view texts[] = {
        u"WHILE TRUE DO INSERT INTO log VALUES (1); END WHILE",
        u"REPEAT DELETE FROM log; UNTIL TRUE END REPEAT",
        u"IF FALSE THEN LEAVE; ELSEIF TRUE THEN DELETE FROM log; END IF",
        u"IF EXISTS (SELECT n FROM log) THEN LEAVE; END IF",
        u"WHILE (SELECT COUNT(*) FROM log) > 0 DO LEAVE; END WHILE",
        u"SET v = (SELECT MAX(n) FROM log)",
    };
    for (const std::u16string_view text : texts) {
        Compiled = krCompileSql(text);
        EXPECT_TRUE(Compiled->Block().RefersTo(u"log")) << Narrow(text);
        // None of the texts mentions one, so this rules out an answer that is true for every
        // table.
        EXPECT_FALSE(Compiled->Block().RefersTo(u"one")) << Narrow(text);
    }
}

TEST_F(PsmTest, LogMessagesGoToTheLogOfTheText) {
    // The prefix #L+ turns on logging for the text. The loop runs to i = 6, but at i = 5 ITERATE
    // skips the LOGMESSAGE, so 5 is absent from the log. The NULL in each message with arguments
    // serves as a mark by which those lines are picked out below.
    const auto run = RunAsClient(
        u"#L+ DECLARE i INT DEFAULT 0; WHILE i < 6 DO SET i = i + 1; IF i = 5 THEN "
        u"ITERATE; END IF; LOGMESSAGE(i, NULL); END WHILE; LOGMESSAGE('a', NULL, 3); "
        u"LOGMESSAGE(); EXECUTE IMMEDIATE 'LOGMESSAGE(''inner'')'; SELECT x FROM one",
        omReadOnly);
    // The log lines without their time prefix.
    std::vector<std::string> lines;
    for (const std::u16string& line : run->Reply.LogLines) {
        const std::string text = Narrow(line);
        // A line that starts with '[' loses its first nine characters; one without that prefix is
        // kept as it is.
        lines.push_back(text.size() > 9 && text[0] == '[' ? text.substr(9) : text);
    }
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].rfind("Engine version: ", 0), 0u) << lines[0];
    std::vector<std::string> logged;
    for (const std::string& line : lines) {
        // Leading blanks are removed so that the depth at which a line was logged does not matter.
        // A line of nothing but blanks has no first other character and is reduced to one blank.
        const size_t start = line.find_first_not_of(' ');
        const std::string text = start == std::string::npos ? " " : line.substr(start);
        // The text 'inner' is looked for as well, so that it would appear in the list and fail the
        // comparison if the text run by EXECUTE IMMEDIATE wrote into this log.
        if (text.find(", <null>") != std::string::npos || text == "inner") logged.push_back(text);
    }
    EXPECT_EQ(logged,
              (Lines{"1, <null>", "2, <null>", "3, <null>", "4, <null>", "6, <null>", "a, <null>, 3"}))
        << "the executed text logs into its own log";
    // An empty line is logged as a single blank.
    const auto empty = std::find(lines.begin(), lines.end(), "Executing LOG();");
    // Both the line found and the one after it must exist before the one after it is read; each
    // check stops the test if it does not hold.
    ASSERT_NE(empty, lines.end());
    ASSERT_NE(empty + 1, lines.end());
    EXPECT_EQ(*(empty + 1), " ");
}

TEST_F(PsmTest, LogMessageEvaluatesNothingWhileTheTextDoesNotLog) {
    // Both arguments would fail if evaluated, one by the division and one by the unknown name; the
    // SELECT still returns its row because logging is off.
    EXPECT_EQ(Exec(u"LOGMESSAGE(1 / 0, nosuch); SELECT x FROM one"), (Lines{"1"}));
    // The counterpart: with logging turned on, the same division is evaluated and its error ends
    // the text.
    EXPECT_NE(ExecError(u"#L+ LOGMESSAGE(1 / 0)"), "(nothing raised)");
}

TEST_F(PsmTest, ExecuteImmediateRunsATextOfItsOwn) {
    EXPECT_EQ(Exec(u"EXECUTE IMMEDIATE 'SELECT x FROM one'"), (Lines{"1"}))
        << "the text's result is the statement's";
    // Each level of text doubles the quotes of the one inside it. The innermost query adds 1 to
    // the x = 1 of table one, and its result passes through both levels.
    EXPECT_EQ(Exec(u"EXECUTE IMMEDIATE 'EXECUTE IMMEDIATE ''SELECT x + 1 FROM one'''"), (Lines{"2"}));
    // The text has locals of its own; the caller's keep their values.
    EXPECT_EQ(Exec(u"DECLARE v INTEGER DEFAULT 1; DECLARE t VARCHAR(80) DEFAULT "
                   u"'DECLARE v INTEGER DEFAULT 5; SET v = v + 1; INSERT INTO log VALUES (v)'; "
                   u"EXECUTE IMMEDIATE t; INSERT INTO log VALUES (v); SELECT n FROM log ORDER BY n"),
              (Lines{"1", "6"}));
    int32_t affected = 0;
    // This relies on the case before it, which left two rows in log: 6 from the inner text and 1
    // from the caller.
    Exec(u"EXECUTE IMMEDIATE 'UPDATE log SET n = n + 1'", &affected);
    EXPECT_EQ(affected, 2) << "an UPDATE's rows are the statement's rows affected";
}

TEST_F(PsmTest, ExecuteImmediateRefusals) {
    // Position 19 is where the argument starts, after the 18 characters of "EXECUTE IMMEDIATE ". A
    // text of nothing but blanks counts as empty too. For 5 / 0 the error about the type is
    // expected and not one about the division, which shows that the type is checked first.
    const struct {
        std::u16string_view Text;
        const char* Message;
    } cases[] = {
        {u"EXECUTE IMMEDIATE ''", "EXECUTE IMMEDIATE: Query argument is empty  at line 1, pos 19"},
        {u"EXECUTE IMMEDIATE '  ' || ''", "EXECUTE IMMEDIATE: Query argument is empty  at line 1, pos 19"},
        // The type is checked before anything is evaluated.
        {u"EXECUTE IMMEDIATE 5 / 0",
         "Expression passed to EXECUTE IMMEDIATE must be of one of the character types"},
        {u"EXECUTE IMMEDIATE 'SELECT x FROM'", "Syntax error at line 1 pos "},
        {u"EXECUTE IMMEDIATE 'SELECT ''abc FROM one'", "Invalid token: error at line 1 pos "},
        // The text sees none of the caller's variables.
        {u"DECLARE w INTEGER; EXECUTE IMMEDIATE 'SET w = 2'", "Could not resolve \"w\""},
    };
    // Comparing the start is enough here, since the syntax messages go on with a position that the
    // cases leave open. The second call of ExecError runs just when the check fails.
    for (const auto& c : cases) EXPECT_EQ(ExecError(c.Text).rfind(c.Message, 0), 0u) << ExecError(c.Text);
}

TEST_F(PsmTest, LogMessageStreamsAndCopies) {
    Compiled = krCompileSql(u"LOGMESSAGE('a', x + 1, NULL)");
    TkrSqlBlock& block = Compiled->Block();
    auto& log = First<TkrSqlLogStatement>();
    // The NULL counts as an argument like the others.
    EXPECT_EQ(log.LogParmCount(), 3);
    const std::unique_ptr<TkrSqlNode> read = RoundTrip(log, &block);
    // The texts are compared because Equals is not available for this statement, as the last check
    // shows; for the same reason it has no place among the texts of NodesSurviveStreamsAndCopies.
    EXPECT_EQ(read->ToString(), log.ToString());
    EXPECT_EQ(log.Clone(&block)->ToString(), log.ToString());
    EXPECT_EQ(Narrow(log.ToString()).rfind("LOG(", 0), 0u);
    EXPECT_EQ(Narrow(test_sql::RaisedMessage([&] { (void)log.Equals(*read); })),
              "Error in statement: Method not implemented:");
}

TEST_F(PsmTest, OwnerFunctionOutsideAnyFunctionIsRefused) {
    Compiled = krCompileSql(u"WHILE TRUE DO LEAVE; DECLARE x INTEGER; END WHILE");
    auto& loop = First<TkrSqlWHILE>();
    // The casts rely on the order in the text: LEAVE is statement 0 of the loop body and DECLARE
    // statement 1. The loop is compiled but not run, so the DECLARE behind the LEAVE is there to
    // be asked.
    auto& leave = static_cast<TkrSqlBreakStatement&>(*loop.Block()->Statement(0));
    auto& declare = static_cast<TkrSqlDECLAREStatement&>(*loop.Block()->Statement(1));
    // Being inside a loop makes LEAVE legal, but OwnerFunction looks for an enclosing function and
    // there is none here. Each statement names itself in its message.
    EXPECT_EQ(Narrow(test_sql::RaisedMessage([&] { leave.OwnerFunction(); })),
              "BREAK may not appear in a non-function block");
    EXPECT_EQ(Narrow(test_sql::RaisedMessage([&] { declare.OwnerFunction(); })),
              "DECLARE may not appear in a non-function block");
}

}  // namespace
}  // namespace kr
