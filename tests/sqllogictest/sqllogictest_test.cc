/*
 * Tests the script runner from the inside out: the parser, the rendering, whole runs on SQLite,
 * the korvid back ends, the built program and the script generator. One long script,
 * kPassingScript, serves both the parser tests, which check what each record holds, and a runner
 * test, which checks how the records are counted. RunOnSqlite gives the runner tests a new back
 * end and captures the log, since failures show up there as text. The program test goes through
 * the shell and reads the printed output and the exit code instead. Most failure cases sit in
 * tables, with the case's text attached to the check.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/sqllogictest/backend.h"
#include "tests/sqllogictest/generator.h"
#include "tests/sqllogictest/render.h"
#include "tests/sqllogictest/runner.h"
#include "tests/sqllogictest/script.h"

namespace kr::slt {
namespace {

// Every record kind, passing on SQLite; the line numbers in the comments are the script's.
const char* const kPassingScript =
    "# a comment before the first record\n"  // 1
    "hash-threshold 4\n"                      // 2
    "\n"
    "statement ok\n"  // 4
    "CREATE TABLE t (a INTEGER, b TEXT, c REAL)\n"
    "\n"
    "statement ok\n"  // 7
    "# a comment inside a record\n"
    "INSERT INTO t VALUES (1, 'x', 1.25), (2, '', NULL),\n"
    "  (3, NULL, -2.5)\n"
    "\n"
    "statement error\n"  // 12
    "INSERT INTO nowhere VALUES (1)\n"
    "\n"
    "query ITR rowsort\n"  // 15
    "SELECT a, b, c FROM t\n"
    "----\n"
    "1\n"
    "x\n"
    "1.250\n"
    "2\n"
    "(empty)\n"
    "NULL\n"
    "3\n"
    "NULL\n"
    "-2.500\n"
    "\n"
    "query I nosort label-a\n"  // 28
    "SELECT a FROM t ORDER BY a\n"
    "----\n"
    "3 values hashing to c0710d6b4f15dfa88f600b0e6b624077\n"
    "\n"
    "query I valuesort label-a\n"  // 33
    "SELECT a FROM t ORDER BY a DESC\n"
    "----\n"
    "1\n"
    "2\n"
    "3\n"
    "\n"
    "skipif sqlite\n"  // 40
    "statement ok\n"
    "THIS IS NOT SQL\n"
    "\n"
    "onlyif korvid\n"  // 44
    "query I nosort\n"
    "SELECT 1\n"
    "----\n"
    "99\n"
    "\n"
    "onlyif sqlite\n"  // 50
    "query T nosort\n"
    "SELECT '#' || b FROM t WHERE a = 1\n"
    "----\n"
    "#x\n"
    "\n"
    "query I nosort\n"  // 56
    "SELECT a FROM t WHERE a > 5\n"
    "----\n"
    "\n"
    "query I nosort\n"  // 60
    "SELECT a FROM t\n"
    "\n"
    "onlyif korvid\n"  // 63
    "halt\n"
    "\n"
    "halt\n"  // 66
    "\n"
    "statement ok\n"
    "THIS WOULD FAIL\n";

TEST(SqlLogicScript, ReadsEveryRecordKind) {
    std::vector<Record> r = ParseScript(kPassingScript);
    // All fifteen records are read, those behind the halt included, because halt acts in the
    // runner and not in the parser. ASSERT stops the test here on another size, as the indexes
    // below would then run past the end.
    ASSERT_EQ(r.size(), 15u);
    EXPECT_EQ(r[0].Kind, RecordKind::HashThreshold);
    EXPECT_EQ(r[0].Threshold, 4);
    EXPECT_EQ(r[0].Line, 2);
    EXPECT_EQ(r[2].Kind, RecordKind::StatementOk);
    EXPECT_EQ(r[2].Line, 7);
    // The comment line inside the record is gone, while the two spaces that begin the second line
    // of the statement stay.
    EXPECT_EQ(r[2].Sql, "INSERT INTO t VALUES (1, 'x', 1.25), (2, '', NULL),\n  (3, NULL, -2.5)");
    EXPECT_EQ(r[3].Kind, RecordKind::StatementError);
    EXPECT_EQ(r[4].Kind, RecordKind::Query);
    EXPECT_EQ(r[4].Types, "ITR");
    EXPECT_EQ(r[4].Sort, SortMode::RowSort);
    EXPECT_EQ(r[4].Expected.size(), 9u);
    EXPECT_EQ(r[4].ExpectedLines.front(), 18);
    EXPECT_EQ(r[4].ExpectedLines.back(), 26);
    EXPECT_TRUE(r[5].ExpectHash);
    EXPECT_EQ(r[5].ExpectedCount, 3u);
    EXPECT_EQ(r[5].ExpectedHash, "c0710d6b4f15dfa88f600b0e6b624077");
    EXPECT_EQ(r[5].Label, "label-a");
    EXPECT_EQ(r[6].Sort, SortMode::ValueSort);
    ASSERT_EQ(r[7].Conditions.size(), 1u);
    EXPECT_FALSE(r[7].Conditions[0].OnlyIf);
    EXPECT_FALSE(r[7].AppliesTo("sqlite"));
    EXPECT_TRUE(r[7].AppliesTo("korvid"));
    EXPECT_TRUE(r[8].AppliesTo("korvid"));
    EXPECT_FALSE(r[8].AppliesTo("sqlite"));
    EXPECT_EQ(r[9].Expected, std::vector<std::string>{"#x"});  // a value, not a comment
    // A "----" with nothing below it expects an empty result, while the next record has no "----"
    // at all and asks for success alone. HasExpected is what tells the two apart.
    EXPECT_TRUE(r[10].HasExpected);
    EXPECT_TRUE(r[10].Expected.empty());
    EXPECT_FALSE(r[11].HasExpected);
    EXPECT_EQ(r[12].Kind, RecordKind::Halt);
    // The parser keeps the conditions of a halt too; a runner that did not look at them would stop
    // SQLite at this record instead of the next one.
    EXPECT_FALSE(r[12].AppliesTo("sqlite"));
    EXPECT_EQ(r[13].Kind, RecordKind::Halt);
    EXPECT_EQ(r[13].Line, 66);
}

// Reads the same script with LF and with CR LF line ends and expects equal records. A CR left in
// place would keep blank lines from separating records and would end up in the SQL and the
// expected values.
TEST(SqlLogicScript, CarriageReturnsAreNoPartOfTheText) {
    std::string crlf;
    for (char c : std::string(kPassingScript)) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    std::vector<Record> lf = ParseScript(kPassingScript), dos = ParseScript(crlf);
    ASSERT_EQ(lf.size(), dos.size());
    for (size_t i = 0; i < lf.size(); ++i) {
        EXPECT_EQ(lf[i].Kind, dos[i].Kind);
        EXPECT_EQ(lf[i].Sql, dos[i].Sql);
        EXPECT_EQ(lf[i].Expected, dos[i].Expected);
        EXPECT_EQ(lf[i].ExpectedHash, dos[i].ExpectedHash);
    }
}

TEST(SqlLogicScript, MalformedRecordsSayWhy) {
    // Each text breaks one rule of the format and is paired with the exact reason. "hash-threshold
    // -1" is there because -1 is a readable number that is still out of range, and "query
    // I\n----\n1" because the separator comes directly after the head.
    struct Case {
        const char* Text;
        const char* Problem;
    } cases[] = {
        {"statement maybe\nSELECT 1", "expected \"statement ok\" or \"statement error\""},
        {"statement ok", "statement record without a statement"},
        {"query IX\nSELECT 1", "unknown type letter 'X'; the types are I, R and T"},
        {"query I somesort\nSELECT 1", "unknown sort mode \"somesort\""},
        {"query I nosort label extra\nSELECT 1", "expected \"query <types> [sort] [label]\""},
        {"query I\n----\n1", "query record without a query"},
        {"hash-threshold many", "expected \"hash-threshold N\""},
        {"hash-threshold -1", "expected \"hash-threshold N\""},
        {"halt now", "\"halt\" takes nothing after it"},
        {"halt\nSELECT 1", "unexpected line after \"halt\""},
        {"skipif\nstatement ok\nSELECT 1", "\"skipif\" names one engine"},
        {"onlyif sqlite", "conditions without a record"},
        {"frobnicate", "unknown record \"frobnicate\""},
    };
    for (const Case& c : cases) {
        std::vector<Record> r = ParseScript(std::string("\n\n") + c.Text + "\n");
        ASSERT_EQ(r.size(), 1u) << c.Text;
        EXPECT_EQ(r[0].Kind, RecordKind::Malformed) << c.Text;
        EXPECT_EQ(r[0].Problem, c.Problem) << c.Text;
        // At least 3, not exactly 3, because some problems lie further down: for "halt\nSELECT 1"
        // the line named is 4, that of the stray SELECT.
        EXPECT_GE(r[0].Line, 3) << c.Text;
    }
}

TEST(SqlLogicRender, ValuesRenderByTheirTypeLetter) {
    // A few cases hang on details. -0.0625 is exact in binary, so three decimals are a true tie
    // that goes to the even digit, -0.062. 1e30 does not fit an int64_t and is held at the largest
    // value. "a\xFF" "b\x7F" is split because the b would otherwise be read as another hex digit,
    // and "a\0b" is given its length because a plain C string would end at the zero byte.
    struct Case {
        Value V;
        char Type;
        const char* Text;
    } cases[] = {
        {Value::Null(), 'I', "NULL"},
        {Value::Null(), 'R', "NULL"},
        {Value::Null(), 'T', "NULL"},
        {Value::Int(-42), 'I', "-42"},
        {Value::Int(7), 'R', "7.000"},
        {Value::Int(7), 'T', "7"},
        {Value::Int(INT64_MIN), 'I', "-9223372036854775808"},
        {Value::Float(2.9), 'I', "2"},
        {Value::Float(-2.9), 'I', "-2"},  // toward zero
        {Value::Float(1e30), 'I', "9223372036854775807"},
        {Value::Float(2.0005), 'R', "2.001"},
        {Value::Float(-0.0625), 'R', "-0.062"},
        {Value::Float(0.1), 'T', "0.1"},
        {Value::Bool(true), 'I', "1"},
        {Value::Bool(false), 'I', "0"},
        {Value::Bool(true), 'R', "1.000"},
        {Value::Bool(false), 'T', "0"},
        {Value::Str("12abc"), 'I', "12"},
        {Value::Str("abc"), 'I', "0"},
        {Value::Str("2.5x"), 'R', "2.500"},
        {Value::Str(""), 'T', "(empty)"},
        {Value::Str(" a~ "), 'T', " a~ "},
        {Value::Str("tab\there"), 'T', "tab@here"},
        {Value::Str("caf\xC3\xA9!"), 'T', "caf@!"},          // one character, one @
        {Value::Str("\xE2\x82\xAC"), 'T', "@"},              // three bytes, one character
        {Value::Str("a\xFF" "b\x7F"), 'T', "a@b@"},           // a stray byte, DEL
        {Value::Str(std::string("a\0b", 3)), 'T', "a@b"},
    };
    for (const Case& c : cases) EXPECT_EQ(RenderValue(c.V, c.Type), c.Text) << c.Text;
}

TEST(SqlLogicRender, SortsRowsAndValuesByTheRenderedBytes) {
    // The rows are chosen so that byte order differs from what a reader may expect: "10" comes
    // before "9" since '1' is less than '9', "B" before "b", and "NULL" sorts as its four letters,
    // after the digits.
    std::vector<Row> rows = {{Value::Int(9), Value::Str("b")},
                             {Value::Int(10), Value::Str("a")},
                             {Value::Null(), Value::Str("c")},
                             {Value::Int(9), Value::Str("B")}};
    EXPECT_EQ(RenderResult(rows, "IT", SortMode::NoSort),
              (std::vector<std::string>{"9", "b", "10", "a", "NULL", "c", "9", "B"}));
    EXPECT_EQ(RenderResult(rows, "IT", SortMode::RowSort),
              (std::vector<std::string>{"10", "a", "9", "B", "9", "b", "NULL", "c"}));
    // valuesort breaks the rows apart: both 9s stand together although they come from different
    // rows.
    EXPECT_EQ(RenderResult(rows, "IT", SortMode::ValueSort),
              (std::vector<std::string>{"10", "9", "9", "B", "NULL", "a", "b", "c"}));
    // A value that is the start of another sorts first whatever the values after it.
    const std::vector<Row> prefixes = {{Value::Str("ab"), Value::Str("a")},
                                       {Value::Str("a"), Value::Str("z")},
                                       {Value::Str("a"), Value::Str("")}};
    // Rows are compared value by value. Joined into one text, the row ab, a would read "aba" and
    // come before "az"; compared by values, "a" is less than "ab" and both rows that start with it
    // come first. "(empty)" precedes "z" because the rendered text is what is sorted.
    EXPECT_EQ(RenderResult(prefixes, "TT", SortMode::RowSort),
              (std::vector<std::string>{"a", "(empty)", "a", "z", "ab", "a"}));
}

TEST(SqlLogicRender, HashIsMd5OfEachValueAndALineFeed) {
    // With no values nothing is fed to the hash, so this is the MD5 of empty input.
    EXPECT_EQ(HashValues({}), "d41d8cd98f00b204e9800998ecf8427e");
    // The line feed after each value keeps the list 1, 2 apart from the single value 12. The
    // failure cases of the runner below expect this same hash for the rows 1 and 2.
    EXPECT_EQ(HashValues({"1", "2"}), "6ddb4095eb719e2a9f0a3f95677d24e0");
    EXPECT_EQ(HashLine({"NULL", "(empty)", "x"}), "3 values hashing to 16c2ae3633394efb63533775b2e92c43");
}

// Makes a new back end for each call and replaces the caller's log with this run's output. The
// script name is fixed, so expected messages can begin with "t.test:".
ScriptReport RunOnSqlite(const std::string& text, std::string& log, RunOptions options = {}) {
    std::unique_ptr<Backend> sqlite = MakeBackend("sqlite");
    std::ostringstream out;
    ScriptReport report = RunScript(*sqlite, "t.test", text, options, out);
    log = out.str();
    return report;
}

TEST(SqlLogicRunner, EveryRecordKindPassesOnSqlite) {
    std::string log;
    ScriptReport report = RunOnSqlite(kPassingScript, log);
    // A passing record writes nothing, so any text here would be a failure; comparing with ""
    // prints it.
    EXPECT_EQ(log, "");
    // Three statements and six queries run. The hash-threshold and the two halts are not counted,
    // and the statement behind the second halt is not reached.
    EXPECT_EQ(report.Passed, 9);
    EXPECT_EQ(report.Failed, 0);
    // These are the "skipif sqlite" statement and the "onlyif korvid" query. The halt under
    // "onlyif korvid" is passed over too, but does not count.
    EXPECT_EQ(report.Skipped, 2);
    EXPECT_TRUE(report.Halted);
    std::string line = ReportLine("t.test", report);
    // The run time differs from run to run, so the line is checked in two pieces: the 39
    // characters before the seconds and the 10 after them.
    EXPECT_EQ(line.substr(0, 39), "t.test: 9 passed, 0 failed, 2 skipped, ") << line;
    EXPECT_EQ(line.substr(line.size() - 10), " s, halted") << line;
}

TEST(SqlLogicRunner, FailuresNameTheLineAndWhatWentWrong) {
    // Lines 1 to 6 make t with the rows 1 and 2; each case begins at line 7.
    const std::string setup =
        "statement ok\nCREATE TABLE t (a INTEGER)\n\nstatement ok\nINSERT INTO t VALUES (1), (2)\n\n";
    struct Case {
        const char* Text;
        const char* Message;
    } cases[] = {
        {"query I rowsort\nSELECT a FROM t\n----\n1\n3\n", "t.test:11: wrong value: expected \"3\", got \"2\"\n"},
        {"query I rowsort\nSELECT a FROM t\n----\n1\n", "t.test:7: expected 1 values, got 2\n"},
        {"query I rowsort\nSELECT a FROM t\n----\n1\n2\n3\n", "t.test:7: expected 3 values, got 2\n"},
        {"query I rowsort\nSELECT a FROM t\n----\n2 values hashing to 0123456789abcdef0123456789abcdef\n",
         "t.test:7: expected 2 values hashing to 0123456789abcdef0123456789abcdef, got 2 values hashing to "
         "6ddb4095eb719e2a9f0a3f95677d24e0\n"},
        {"query I rowsort x\nSELECT a FROM t\n\nquery I rowsort x\nSELECT a + 1 FROM t\n",
         "t.test:10: result differs from that of label x at line 7\n"},
        {"statement ok\nINSERT INTO nowhere VALUES (1)\n", "t.test:7: statement failed: [1] no such table: nowhere\n"},
        {"statement error\nINSERT INTO t VALUES (3)\n", "t.test:7: statement succeeded, but an error was expected\n"},
        {"statement ok\nCREATE TABLE u (a INTEGER); CREATE TABLE v (a INTEGER)\n",
         "t.test:7: statement failed: [21] a record holds one statement only\n"},
        {"query II nosort\nSELECT a FROM t\n", "t.test:7: query returned 1 columns, the record has 2 types\n"},
        {"query I nosort\nSELECT missing FROM t\n", "t.test:7: query failed: [1] no such column: missing\n"},
        {"query X nosort\nSELECT a FROM t\n", "t.test:7: unknown type letter 'X'; the types are I, R and T\n"},
        {"hash-threshold 1\n\nquery I rowsort\nSELECT a FROM t\n----\n1\n",
         "t.test:9: expected 1 values, got 2\n    SELECT a FROM t\n  the engine gave:\n"
         "    2 values hashing to 6ddb4095eb719e2a9f0a3f95677d24e0\n"},
        {"query I nosort\nSELECT a FROM t ORDER BY a DESC\n----\n1\n2\n",
         "t.test:10: wrong value: expected \"1\", got \"2\"\n    SELECT a FROM t ORDER BY a DESC\n"
         "  the engine gave:\n    2\n    1\n"},
    };
    for (const Case& c : cases) {
        std::string log;
        ScriptReport report = RunOnSqlite(setup + c.Text, log);
        // The setup gives two passes. In the label case the first query passes as well and stores
        // the hash that the second one differs from, which makes three.
        EXPECT_EQ(report.Passed, std::string(c.Message).find("label") == std::string::npos ? 2 : 3) << c.Text;
        EXPECT_EQ(report.Failed, 1) << c.Text << log;
        // Searches for the message instead of comparing the whole log, because the SQL and the
        // engine's values are written around it.
        EXPECT_NE(log.find(c.Message), std::string::npos) << c.Text << "\n--- log:\n" << log;
    }
}

TEST(SqlLogicRunner, ARecordPastItsDeadlineFailsAndTheScriptGoesOn) {
    std::string log;
    RunOptions options;
    // The first query counts an endless recursion and can end only by being interrupted. The
    // second passes because its deadline is counted from its own start.
    options.RecordTimeout = std::chrono::milliseconds(100);
    ScriptReport report = RunOnSqlite(
        "query I nosort\nWITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT COUNT(*) FROM c\n\n"
        "query I nosort\nSELECT 5\n----\n5\n",
        log, options);
    EXPECT_EQ(report.Failed, 1);
    EXPECT_EQ(report.Passed, 1);
    // The -1 is the code that the back end gives a time-out, and it reaches the log like any other
    // error code.
    EXPECT_NE(log.find("t.test:1: query failed: [-1] time-out"), std::string::npos) << log;
    // The bound is far above the 100 ms deadline, so that a busy machine does not fail the test,
    // yet a query that is not stopped does.
    EXPECT_LT(report.Seconds, 5.0);
}

// Runs one script twice on the same back end object. The second CREATE TABLE would fail if the
// table of the first run were still there.
TEST(SqlLogicRunner, EachScriptGetsAFreshDatabase) {
    std::unique_ptr<Backend> sqlite = MakeBackend("sqlite");
    std::ostringstream log;
    const char* script = "statement ok\nCREATE TABLE t (a INTEGER)\n";
    EXPECT_EQ(RunScript(*sqlite, "1.test", script, {}, log).Failed, 0);
    EXPECT_EQ(RunScript(*sqlite, "2.test", script, {}, log).Failed, 0);
    EXPECT_EQ(log.str(), "");
}

TEST(SqlLogicBackends, EnginesAreFoundByName) {
    EXPECT_EQ(MakeBackend("korvid")->Name(), "korvid");
    EXPECT_EQ(MakeBackend("sqlite")->Name(), "sqlite");
    // An unknown name throws instead of giving a null pointer; the program turns this into exit
    // code 2.
    EXPECT_THROW(MakeBackend("postgresql"), BackendError);
}

// The embedded engine and the data server reached over TCP answer alike.
class KorvidBackends : public ::testing::TestWithParam<const char*> {};

TEST_P(KorvidBackends, RunStatementsOnAFreshDatabaseAndReportErrorsWithCodeAndText) {
    std::unique_ptr<Backend> korvid = MakeBackend(GetParam());
    EXPECT_EQ(korvid->Name(), "korvid") << "both run the dialect that skipif and onlyif name korvid";
    // One deadline serves the whole test, the calls in the loop and those after it together.
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(30);
    // The second round creates the same table again, which works only if OpenFresh dropped the
    // first. The table from that round stays, and the queries below use it.
    for (int script = 0; script < 2; ++script) {
        korvid->OpenFresh();
        Outcome created = korvid->Execute("CREATE TABLE t (a INTEGER, s VARCHAR(10))", deadline);
        EXPECT_TRUE(created.Ok) << "script " << script << ": [" << created.ErrorCode << "] " << created.ErrorText;
    }
    // A comment ends at the line's end: the back end hands the scanner CR LF line ends.
    Outcome empty = korvid->Query("SELECT a, s -- the columns\nFROM t WHERE a > 0", deadline);
    ASSERT_TRUE(empty.Ok) << empty.ErrorText;
    // The column count has to be known without any row, because the runner compares it with the
    // type letters before it looks at the values.
    EXPECT_EQ(empty.ColumnCount, 2u);
    EXPECT_TRUE(empty.Rows.empty());

    // This dialect refuses a SELECT without FROM, so scripts meant for both engines have to select
    // from a table.
    Outcome noFrom = korvid->Query("SELECT 1", deadline);
    EXPECT_FALSE(noFrom.Ok);
    // A positive code cannot be mistaken for the time-out, which is -1.
    EXPECT_GT(noFrom.ErrorCode, 0);
    EXPECT_FALSE(noFrom.ErrorText.empty());
    Outcome missing = korvid->Query("SELECT a FROM nowhere", deadline);
    EXPECT_FALSE(missing.Ok);
    // The text has to name the table, as the message is what a reader of the log goes by.
    EXPECT_NE(missing.ErrorText.find("nowhere"), std::string::npos) << missing.ErrorText;
    Outcome again = korvid->Execute("CREATE TABLE t (a INTEGER)", deadline);
    EXPECT_FALSE(again.Ok) << "the table stands in this script's database";
    Outcome statement = korvid->Query("CREATE TABLE u (a INTEGER)", deadline);
    EXPECT_FALSE(statement.Ok) << "a query record needs result rows";
}

// Runs the test above once for each name, so both ways to reach the engine must meet the same
// checks.
INSTANTIATE_TEST_SUITE_P(Engines, KorvidBackends, ::testing::Values("korvid", "korvid-remote"));

// Runs a command through the shell; answers its exit code and standard output.
int RunCommand(const std::string& command, std::string& output) {
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return -1;
    char buf[4096];
    // Clearing first lets the caller reuse one string for several commands. Standard error is not
    // captured unless the command itself redirects it.
    output.clear();
    for (size_t n; (n = fread(buf, 1, sizeof buf, pipe)) > 0;) output.append(buf, n);
    int status = pclose(pipe);
    // A program ended by a signal gives -1, which differs from each exit code the test expects.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Starts the built program on a small folder and checks the choice of scripts, the printed lines
// and the exit code. The four runs cover a folder from the environment, a path on the command
// line, another engine and an engine name that is unknown.
TEST(SqlLogicProgram, ReportsEachScriptAndTheTotalOfTheFolderInKrSltDir) {
    namespace fs = std::filesystem;
    // The process id keeps test runs that go on at the same time out of each other's folder.
    fs::path dir = fs::temp_directory_path() / ("slt_program_" + std::to_string(getpid()));
    fs::create_directories(dir / "sub");
    // This script must pass on both engines, hence SELECT 1 FROM t on an empty table, with no
    // values expected.
    std::ofstream(dir / "a.test") << "statement ok\nCREATE TABLE t (a INTEGER)\n\nquery I nosort\nSELECT 1 FROM t\n----\n";
    std::ofstream(dir / "sub" / "b.test") << "skipif sqlite\nstatement ok\nX\n\nquery I nosort\nSELECT 2\n----\n3\n";
    // Would be a malformed record, and so a second failure, if files without the .test ending were
    // read.
    std::ofstream(dir / "ignored.txt") << "frobnicate\n";
    std::string out;
    int code = RunCommand("KR_SLT_DIR=" + dir.string() + " " + KR_SLT_RUNNER, out);
    EXPECT_EQ(code, 1) << out;
    std::string a = (dir / "a.test").string(), b = (dir / "sub" / "b.test").string();
    EXPECT_NE(out.find(a + ": 2 passed, 0 failed, 0 skipped, "), std::string::npos) << out;
    EXPECT_NE(out.find(b + ":8: wrong value: expected \"3\", got \"2\""), std::string::npos) << out;
    EXPECT_NE(out.find(b + ": 0 passed, 1 failed, 1 skipped, "), std::string::npos) << out;
    // The last 20 characters are the whole total line with the line feed before it, so the total
    // is shown to stand alone at the end. The skipped record is not part of it.
    EXPECT_EQ(out.substr(out.size() - 20), "\n2 passed, 1 failed\n") << out;

    // Paths on the command line come before KR_SLT_DIR.
    code = RunCommand("KR_SLT_DIR=" + dir.string() + " " + KR_SLT_RUNNER + " --engine sqlite " + a, out);
    // b.test, still in the folder that KR_SLT_DIR names, would have made this 1.
    EXPECT_EQ(code, 0) << out;
    EXPECT_EQ(out.substr(out.size() - 20), "\n2 passed, 0 failed\n") << out;

    code = RunCommand(std::string(KR_SLT_RUNNER) + " --engine korvid " + a + " 2>&1", out);
    EXPECT_EQ(code, 0) << out;
    EXPECT_EQ(out.substr(out.size() - 20), "\n2 passed, 0 failed\n") << out;
    code = RunCommand(std::string(KR_SLT_RUNNER) + " --engine oracle " + a + " 2>&1", out);
    // Code 2 stands for a run that could not start, as opposed to 1 for failed records. The engine
    // is made before any script is read, so no report or total is printed.
    EXPECT_EQ(code, 2) << out;
    EXPECT_EQ(out.find("passed"), std::string::npos) << out;
    fs::remove_all(dir);
}

// A file that cannot be opened gives an empty string, which the caller has to check. Binary mode
// keeps the bytes as they are, so that the comparison below also covers line ends.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(SqlLogicGenerator, WritesTheScriptInTheTreeAgain) {
    std::string kept = ReadFile(std::string(KR_SLT_SCRIPTS_DIR) + "/" + kFixedScriptName);
    ASSERT_FALSE(kept.empty()) << "the generated script is missing from the tree";
    std::string written = GenerateScript({kFixedSeed, kFixedRecords});
    // Compare line by line first, so that a difference names its line.
    std::istringstream a(kept), b(written);
    std::string la, lb;
    // Stops at the end of the shorter text, so a text that merely goes on longer gets through this
    // loop.
    for (int line = 1; std::getline(a, la) && std::getline(b, lb); ++line) {
        ASSERT_EQ(la, lb) << kFixedScriptName << ":" << line
                          << ": the generator writes another text; write the script again with slt_generate";
    }
    // Catches what the loop leaves out: extra lines at the end and a missing last line feed.
    EXPECT_EQ(kept, written);
    std::vector<Record> records = ParseScript(kept);
    int counted = 0;
    // Adds 1 for each query and each "statement ok"; directives such as hash-threshold do not
    // count towards the number of records asked for.
    for (const Record& r : records) counted += r.Kind == RecordKind::Query || r.Kind == RecordKind::StatementOk;
    EXPECT_EQ(counted, kFixedRecords);
}

// SQLite has no fixed-length text: a COALESCE that starts with a text literal ('yew' padded to the
// length of 'alder' in the dialect) would be answered differently.
TEST(SqlLogicGenerator, NoCoalesceStartsWithATextLiteral) {
    for (uint64_t seed : {kFixedSeed, uint64_t{7}}) {
        const std::string script = GenerateScript({seed, 600});
        // Shows that the script holds COALESCE calls at all; without this the next check would
        // pass on a script that has none.
        EXPECT_NE(script.find("COALESCE(x"), std::string::npos) << "seed " << seed;
        EXPECT_EQ(script.find("COALESCE('"), std::string::npos) << "seed " << seed;
    }
}

TEST(SqlLogicGenerator, AnotherSeedGivesOtherQueriesThatPassOnSqlite) {
    std::string script = GenerateScript({7, 300});
    // Both scripts have the same length setting, so the difference has to come from the seed.
    EXPECT_NE(script, GenerateScript({8, 300}));
    std::string log;
    ScriptReport report = RunOnSqlite(script, log);
    // Equal to the number of records asked for, so none may be skipped or lost behind a halt
    // either.
    EXPECT_EQ(report.Passed, 300);
    EXPECT_EQ(report.Failed, 0) << log;
}

}  // namespace
}  // namespace kr::slt
