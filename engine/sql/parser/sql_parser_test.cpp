/*
 * Runs SQL texts through the tokenizer and then the parser, and compares the choice codes or the
 * error message with values written down here. Nearly every test goes through one helper that
 * copies the outcome, so results outlive the parser and can be compared across runs and threads.
 * One table of whole texts, each marked as matching or failing, feeds four tests: plain
 * recognition, recognition with and without shortcuts, parallel threads, and a parse that follows
 * another on the same thread. The other tests pin exact codes, the nesting limit, the time deep
 * parentheses take, and the wording and position of errors.
 */
#include "engine/sql/parser/sql_parser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "engine/sql/parser/parser_test_support.h"
#include "engine/sql/parser/sql_tokenizer.h"

namespace kr {
namespace {

// The outcome of one text, held by value so that it stays usable after the token list and the
// parser are gone. Recognize fills only one side: after a match Error stays empty, after a failure
// Codes stays empty. Comparing all three fields therefore compares matches and failures alike.
struct Recognized {
    bool Matched = false;
    std::vector<int32_t> Codes;  // the codes up to the final code position
    std::u16string Error;
};

// Tokenizes and parses one text with a fresh tokenizer and parser. A text can fail at either step,
// and both failures come back as Matched false; only the message tells whether a token was invalid
// or the syntax was wrong.
Recognized Recognize(const std::u16string& aText) {
    Recognized r;
    std::unique_ptr<TTokenList> tokens;
    TkrSQLTokenizer tokenizer;
    if (!tokenizer.Tokenize(aText.data(), aText.size(), false, false, tokens)) {
        // The message is built from the token list, so this relies on Tokenize having filled in
        // the list even when it returns false.
        r.Error = SqlInvalidTokenMessage(*tokens);
        return r;
    }
    // The parser gets a plain pointer while the unique_ptr keeps ownership. The list is declared
    // before the parser and so is destroyed after it, and it is still there when the error message
    // is built below.
    TkrSQLParser parser(tokens.get());
    r.Matched = parser.Parse();
    // CodePtr marks the end of what the finished parse wrote. The code buffer can be longer and
    // hold leftovers behind that point, so copying all of it could make two equal parses compare
    // as different.
    if (r.Matched)
        r.Codes.assign(parser.Codes().begin(), parser.Codes().begin() + parser.CodePtr);
    else
        r.Error = SqlSyntaxErrorMessage(parser);
    return r;
}

// Cuts each UTF-16 unit down to one char so that gtest prints readable text. This loses nothing
// for the ASCII texts used here; a unit above 255 would come out as some other character, so do
// not compare such texts through it.
std::string Narrow(const std::u16string& aText) { return std::string(aText.begin(), aText.end()); }

// Together with Join this lets a long expected code list be written as its telling parts with
// counted runs of zeros between them, in place of dozens of literal zeros.
std::vector<int32_t> Zeros(int aCount) { return std::vector<int32_t>(static_cast<size_t>(aCount), 0); }
std::vector<int32_t> Join(std::initializer_list<std::vector<int32_t>> aParts) {
    std::vector<int32_t> all;
    for (const auto& part : aParts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

TEST(SqlParser, CodesOfASimpleQuery) {
    const Recognized r = Recognize(u"SELECT a FROM t");
    ASSERT_TRUE(r.Matched) << Narrow(r.Error);
    // Block switches, statement list, statement switches, statement 8, the non-join query expression and
    // SELECT block, the select list down to the name reference a, the ends of its lists and the
    // absent options; the FROM list with the simple table reference t; the absent clauses, the ends of the
    // set-operation repetitions and of the statement list.
    const std::vector<int32_t> expected =
        Join({{0, 1, 1, 0, 8, 1, 0, 0, 0, 1, 1, 1, 1, 0, 3, 1, 1, 0, 1}, Zeros(16), {1, 1}, Zeros(15)});
    // Checks the expected list itself: 19 + 16 + 2 + 15 = 52. A miscounted run of zeros shows up
    // here as a wrong length, apart from any difference in what the parser wrote.
    EXPECT_EQ(expected.size(), 52u);
    EXPECT_EQ(r.Codes, expected);
}

TEST(SqlParser, CodesOfEmptyTextsAndSeparators) {
    // Even an empty text matches and writes codes: a leading 0, then 1 0 0 for its one empty
    // statement, then a closing 0. In the next check each semicolon adds one group 1 0 2 in front
    // of that same 1 0 0, which gives 1 + 3 * 3 + 1 = 11 codes.
    EXPECT_EQ(Recognize(u"").Codes, (std::vector<int32_t>{0, 1, 0, 0, 0}));
    // ";;" is three empty statements.
    EXPECT_EQ(Recognize(u";;").Codes, (std::vector<int32_t>{0, 1, 0, 2, 1, 0, 2, 1, 0, 0, 0}));
}

// The code written by the statement alternative (after the block's leading 0 1 1 0).
int StatementCode(const std::u16string& aText) {
    // Position 4 is the statement's code only when the text begins with a statement and has no
    // switches before it. An empty text also has five codes, and the 0 at position 4 there would
    // look like the code of INSERT.
    const Recognized r = Recognize(aText);
    // EXPECT is used because gtest's ASSERT macros return without a value, which a function
    // returning int cannot do. The run goes on after a failure, so the next line has to cope with
    // an empty code list.
    EXPECT_TRUE(r.Matched) << Narrow(aText) << ": " << Narrow(r.Error);
    // The fallback -1 equals no statement code, so a text that failed to parse also fails the
    // caller's comparison.
    return r.Codes.size() > 4 ? r.Codes[4] : -1;
}

TEST(SqlParser, StatementKinds) {
    // The codes 0 to 31 each appear, and 8 appears twice because a bare join is a query just like
    // a SELECT. Some rows matter because they begin alike: SET x = 1 is 11 but SET PASSWORDS is
    // 24, and a call is 17 with CALL in front but 18 without it. Reordering the statement
    // alternatives in the parser changes these numbers.
    const std::pair<const char16_t*, int> cases[] = {
        {u"INSERT INTO t DEFAULT VALUES", 0},
        {u"UPDATE t SET a = 1", 1},
        {u"DELETE FROM t", 2},
        {u"LOGMESSAGE('x')", 3},
        {u"CREATE TABLE t (a INTEGER)", 4},
        {u"DROP TABLE t", 5},
        {u"ALTER TABLE t SET DESCRIPTION 'd'", 6},
        {u"ASSERT TABLE a = TABLE b", 7},
        {u"SELECT a FROM t", 8},
        {u"t1 JOIN t2 ON t1.a = t2.a", 8},
        {u"RETURN", 9},
        {u"DECLARE a INTEGER", 10},
        {u"SET x = 1", 11},
        {u"LEAVE", 12},
        {u"ITERATE", 13},
        {u"IF a THEN LEAVE; END IF", 14},
        {u"WHILE a DO LEAVE; END WHILE", 15},
        {u"REPEAT LEAVE; UNTIL a END REPEAT", 16},
        {u"CALL p()", 17},
        {u"p(1, 2)", 18},
        {u"START TRANSACTION", 19},
        {u"COMMIT", 20},
        {u"ROLLBACK", 21},
        {u"TRY LEAVE; CATCH TRUE END", 22},
        {u"SIGNAL 'x'", 23},
        {u"SET PASSWORDS", 24},
        {u"USE db", 25},
        {u"BEGIN LEAVE; END", 26},
        {u"EXECUTE IMMEDIATE 'x'", 27},
        {u"OPEN c", 28},
        {u"FETCH FROM c INTO a", 29},
        {u"CLOSE c", 30},
        {u"ENABLE TRIGGER ALL", 31},
    };
    // The text is added to the message because the loop goes on after a mismatch, and two bare
    // numbers would not tell which row was wrong.
    for (const auto& [text, code] : cases) EXPECT_EQ(StatementCode(text), code) << Narrow(text);
}

// Every edge case that decides what the dialect is, as whole texts that match or fail.
struct Case {
    // Points at a string literal, which lives as long as the program, so the table can be read
    // from several threads without copying or locking.
    const char16_t* Text;
    // False covers a text the tokenizer refuses as well as one the parser refuses, since Recognize
    // reports both as not matched.
    bool Matches;
};
// Many rows come in pairs that differ in one detail, so that together they fix a rule. DEFAULT 0
// NOT NULL matches while NOT NULL DEFAULT 0 fails, which fixes the order of the two; DROP COLUMN
// IF EXISTS c matches while DROP IF EXISTS c fails, so COLUMN is needed there. Keep both halves
// when editing. A new row is also run by the shortcut, thread and buffer tests below, with every
// prefix of it in the first of these, so long or deeply nested texts cost far more here than one
// parse.
const Case kCases[] = {
    // Statement level, switches and names.
    {u"SELECT a FROM t;", true},
    {u";;", true},
    {u"#L+ #T 100 #OPT::statement::item='v' #V- #F feature+ SELECT a FROM t", true},
    {u"#B+ #I- #S+ SELECT a FROM t; #B- SELECT b FROM u", true},
    {u"SELECT a FROM t; #L+", false},
    {u"SELECT a FROM t; #L+ SELECT b FROM u", false},
    {u"BEGIN END", false},
    {u"BEGIN SELECT a FROM t END", false},
    {u"BEGIN SELECT a FROM t; END", true},
    {u"BEGIN NOT ATOMIC SELECT a FROM t; SELECT b FROM u; END", true},
    {u"SELECT select FROM t", false},
    {u"SELECT \"select\" FROM \"from\"", true},
    {u"SELECT description, type FROM key", true},
    {u"SELECT a FROM \"<tmp>\"", true},
    // Queries.
    {u"SELECT 1", false},
    {u"SELECT DISTINCT TOP 5 a FROM t", true},
    {u"SELECT TOP 5 DISTINCT a FROM t", false},
    {u"SELECT TOP 10, 20 a FROM t", true},
    {u"SELECT TOP 10 PERCENT a FROM t", true},
    {u"SELECT TOP ? a FROM t", true},
    {u"SELECT top FROM t", true},
    {u"SELECT a FROM t ORDER BY a UNION SELECT b FROM u", true},
    {u"SELECT a FROM t UNION (SELECT b FROM u UNION SELECT c FROM v)", false},
    {u"SELECT a FROM t UNION ALL SELECT b FROM u EXCEPT DISTINCT SELECT c FROM v", true},
    {u"(SELECT a FROM t INTERSECT SELECT b FROM u)", true},
    {u"(SELECT a FROM t UNION SELECT b FROM u) x", true},
    {u"(SELECT a FROM t) x", false},
    {u"SELECT * FROM TABLE(p(1))", false},
    {u"SELECT * FROM TABLE(p(1)) x", true},
    {u"SELECT * FROM TABLE(db.p()) AS x", true},
    {u"TABLE(p(1))", true},
    {u"SELECT * FROM t1 NATURAL LEFT OUTER JOIN t2", true},
    {u"SELECT * FROM t1 CROSS JOIN t2 ON t1.a = t2.a", false},
    {u"SELECT * FROM t1 JOIN t2 USING (a, b) FULL JOIN t3 ON t3.a = t1.a x", true},
    {u"SELECT * FROM (SELECT a FROM t) x, u AS y (c)", true},
    {u"SELECT * FROM (SELECT a FROM t) x JOIN u ON 1 = 1", true},
    {u"SELECT a INTO db.t2 FROM t WHERE a > 1 GROUP BY a, t.b COLLATE 'x' HAVING COUNT(*) > 1", true},
    {u"SELECT a FROM t ORDER BY a COLLATE 'x' IGNORE NONSPACE IGNORE CASE DESC NULLS LAST", true},
    {u"SELECT a FROM t ORDER BY a IGNORE CASE COLLATE 'x'", false},
    {u"SELECT a FROM t ORDER BY 1 ASC NO NULLS, b LOCALE 1033 IGNORE KANA TYPE USE STRING SORT", true},
    {u"SELECT a b FROM t", true},
    {u"SELECT a AS b, c = 1 FROM t", true},
    // Value expressions.
    {u"SELECT a + b * c || d - e / f FROM t", true},
    {u"SELECT -a FROM t", true},
    {u"SELECT +a FROM t", false},
    {u"SELECT CASE WHEN a = 1 THEN NULL || 'x' END FROM t", false},
    {u"SELECT CASE WHEN a = 1 THEN 'x' || NULL END FROM t", true},
    {u"SELECT CASE a WHEN 1 THEN 'x' ELSE NULL END FROM t", true},
    {u"SELECT CAST(NULL AS INTEGER) FROM t", true},
    {u"SELECT COALESCE() FROM t", false},
    {u"SELECT COALESCE(a, b) FROM t", true},
    {u"SELECT f() FROM t", true},
    {u"SELECT db.t.* FROM t", false},
    {u"SELECT t.*, db.t.c FROM t", true},
    {u"SELECT N'abc' 'def', X'00FF', U&'abc' UESCAPE '!', [00ff] FROM t", true},
    {u"SELECT TRIM() FROM t", true},
    {u"SELECT TRIM(LEADING 'x' FROM s), TRIM(FROM s) FROM t", true},
    {u"SELECT SUBSTRING(s FROM 2 FOR 3) FROM t", true},
    {u"SELECT SUBSTRING(s, 2, 3) FROM t", false},
    {u"SELECT SUBSTRING(s SIMILAR TO 'x' IGNORE CASE GROUP 1) FROM t", true},
    {u"SELECT OVERLAY(s PLACING 'x' FROM 2), OVERLAY(d PLACING 1 IN DAY) FROM t", true},
    {u"SELECT EXTRACT(ISOWEEK FROM d), POSITION('a' IN s USING OCTETS), CHAR_LENGTH(s) FROM t", true},
    {u"SELECT NULLIF(a, b), OCTET_LENGTH(a), SYSTEM_ROW# FROM t", true},
    {u"SELECT COUNT(*), COUNT(DISTINCT a), LIST(ALL b) FROM t", true},
    {u"SELECT MIN(*) FROM t", false},
    {u"SELECT INTERVAL -'1:30' HOUR TO MINUTE, INTERVAL ? DAY FROM t", true},
    {u"SELECT DATE '2024-01-01', TIME '10:00', TIMESTAMP 'x', DATETIME 'y', GUID 'z' FROM t", true},
    {u"SELECT TRUE, FALSE, UNKNOWN, NULL, 1.5, 2, ? , :p FROM t", true},
    {u"SELECT (SELECT a FROM t UNION SELECT b FROM u) FROM t", false},
    {u"SELECT (SELECT a FROM u) FROM t", true},
    {u"SELECT CURRENT_DATE, USER FROM t", true},
    // Search conditions and predicates.
    {u"SELECT a FROM t WHERE a = 1 OR b = 2 AND c = 3", true},
    {u"SELECT a FROM t WHERE NOT a = 1", true},
    {u"SELECT a FROM t WHERE a NOT = 1", false},
    {u"SELECT a FROM t WHERE a NOT IN (1, 2) AND a NOT BETWEEN 1 AND 2", true},
    {u"SELECT a FROM t WHERE a IS NOT NULL", true},
    {u"SELECT a FROM t WHERE a NOT IS NULL", false},
    {u"SELECT a FROM t WHERE a BETWEEN 1 AND 2 AND b = 3", true},
    {u"SELECT a FROM t WHERE a = ANY (SELECT b FROM t)", true},
    {u"SELECT a FROM t WHERE a = ANY (SELECT b FROM t UNION SELECT c FROM u)", false},
    {u"SELECT a FROM t WHERE UNIQUE (SELECT b FROM t UNION SELECT c FROM u)", true},
    {u"SELECT a FROM t WHERE EXISTS (SELECT b FROM t UNION SELECT c FROM u)", false},
    {u"SELECT a FROM t WHERE EXISTS (SELECT b FROM t)", true},
    {u"SELECT a FROM t WHERE active", true},
    {u"SELECT a FROM t WHERE CONTAINS(ix, 'abc' AND NOT 'def' OR STARTS WITH 'gh')", true},
    {u"SELECT a FROM t WHERE CONTAINS(ix, )", true},
    {u"SELECT a FROM t WHERE a LIKE 'x%' ESCAPE '!' IGNORE CASE AND b NOT SIMILAR TO 'y'", true},
    {u"SELECT a FROM t WHERE a MATCH UNIQUE PARTIAL (SELECT b FROM u) AND a IN (SELECT b FROM u)", true},
    {u"SELECT a FROM t WHERE a %% 'x' OR a % 'y' OR a <> 1 OR a >= 2 OR a <= 3", true},
    // Tables, indexes, aliases and assemblies.
    {u"CREATE TABLE t (c INTEGER DEFAULT 0 NOT NULL)", true},
    {u"CREATE TABLE t (c INTEGER NOT NULL DEFAULT 0)", false},
    {u"CREATE TABLE t DESCRIPTION 'x' BLOCKSIZE 4096 (a INTEGER)", true},
    {u"CREATE TABLE t BLOCKSIZE 4096 DESCRIPTION 'x' (a INTEGER)", false},
    {u"CREATE GLOBAL TEMPORARY TABLE db.t DESCRIPTION 'x' BLOCK SIZE 4096 INITIAL 10 GROWSIZE 5 STORAGE "
     u"ENGINE 's' "
     u"ENCRYPTION 'e' ENCRYPT WITH 'k' DEFAULT CODEPAGE 1252 DEFAULT LOCALE 1033 IGNORE WIDTH (a INTEGER)",
     true},
    {u"CREATE TABLE t (a INTEGER CONSTRAINT fk REFERENCES u (b) ON DELETE CASCADE)", true},
    {u"CREATE TABLE t (a INTEGER PRIMARY KEY CONSTRAINT c UNIQUE CHECK (a > 0) DESCRIPTION 'd', LIKE db.u, "
     u"CONSTRAINT pk PRIMARY KEY (a), FOREIGN KEY (a, b) REFERENCES u ON UPDATE SET NULL ON DELETE RESTRICT)",
     true},
    {u"CREATE TABLE t2 AS (SELECT a FROM t) WITH NO DATA", true},
    {u"CREATE TABLE t2 (x) AS (SELECT a FROM t) WITH DATA", true},
    {u"CREATE TABLE t2 AS SELECT a FROM t WITH DATA", false},
    {u"CREATE TABLE t (a BYTEARRAY)", false},
    {u"CREATE TABLE t (a BYTEARRAY(16), b BLOB(10), c BINARY LARGE OBJECT, d IMAGE, e RECREV, f GUID, g "
     u"BOOL)",
     true},
    {u"CREATE TABLE t (a AUTOINC(1, 2), b FLOAT(8), c DOUBLE PRECISION, d NUMERIC(10, 2), e BCD, f "
     u"FMTBCD(20))",
     true},
    {u"CREATE TABLE t (a VARCHAR(10) COLLATE 'x', b NVARCHAR(5), c NATIONAL CHAR VARYING(3), d NTEXT)", true},
    {u"CREATE TABLE t (a DATE, b TIME, c TIMESTAMP, d DATETIME DEFAULT CURRENT_TIMESTAMP, e TEXT(100))",
     true},
    {u"CREATE TABLE t (a INTEGER DEFAULT -1, b CHAR(1) DEFAULT 'x', c GUID DEFAULT NEWGUID, d INT DEFAULT "
     u"NULL)",
     true},
    {u"CREATE UNIQUE INDEX ix ON db.t (a DESC, b COLLATE 'x' IGNORE CASE)", true},
    {u"CREATE ALIAS a FROM 'path' ENFORCE", true},
    {u"CREATE ALIAS a FROM MEMORY", true},
    {u"CREATE NET ASSEMBLY a AUTHORIZATION b FROM 'file'", true},
    {u"DROP INDEX ix", false},
    {u"DROP INDEX t.ix", true},
    {u"DROP INDEX IF EXISTS db.t.ix", true},
    {u"DROP TABLE IF EXISTS db.t RESTRICT", true},
    {u"DROP PROCEDURE IF EXISTS db.p RESTRICT NORESTRICT", true},
    {u"DROP VIEW v", true},
    {u"DROP TRIGGER db.tr", true},
    {u"DROP ASSEMBLY a", true},
    {u"DROP ALIAS IF EXISTS a", true},
    {u"ALTER TABLE t ALTER COLUMN c CAST AS INTEGER", false},
    {u"ALTER TABLE t ALTER c CAST INTEGER RESTRICT WITH BESTFIT", true},
    {u"ALTER TABLE t DROP COLUMN IF EXISTS c", true},
    {u"ALTER TABLE t DROP IF EXISTS c", false},
    {u"ALTER TABLE t ADD COLUMN c INTEGER", true},
    {u"ALTER TABLE t ADD CONSTRAINT u UNIQUE (a)", true},
    {u"ALTER TABLE t DROP CONSTRAINT IF EXISTS u RESTRICT", true},
    {u"ALTER TABLE t ALTER c SET DEFAULT 1", true},
    {u"ALTER TABLE t ALTER c DROP CONSTRAINT NOT NULL", true},
    {u"ALTER TABLE t RENAME TO u IGNORE", true},
    {u"ALTER TABLE t RENAME u", false},
    {u"ALTER ALIAS a SET PATH TO 'p'", true},
    {u"ALTER ALIAS a SET NAME TO b", true},
    {u"ALTER SYSTEMPASSWORD TO 'x' ENCRYPTION ENGINE 'y'", true},
    // Routines, triggers and views.
    {u"CREATE FUNCTION f() RETURNS INTEGER RETURN 1", true},
    {u"CREATE FUNCTION f(a AS INTEGER) RETURNS TABLE RETURN (SELECT x FROM t WHERE y = a)", true},
    {u"CREATE FUNCTION f() RETURNS INTEGER RETURN (SELECT a FROM t) + 1", false},
    {u"CREATE OR ALTER PROCEDURE p(IN a INTEGER, OUT b INTEGER) BEGIN SET b = a; END", true},
    {u"CREATE PROCEDURE p(a AS INTEGER) BEGIN SET a = 1; END", false},
    {u"CREATE OR ALTER VIEW v AS SELECT a FROM t", false},
    {u"CREATE VIEW v (x) AS SELECT a FROM t UNION SELECT b FROM u", true},
    {u"CREATE TRIGGER tr BEFORE UPDATE OF a, DELETE ON t FOR EACH ROW SET x = 1", true},
    {u"CREATE TRIGGER tr AFTER INSERT ON t FOR EACH ROW DESCRIPTION 'x' SET x = 1", false},
    {u"CREATE TRIGGER db.tr AFTER INSERT ON t REFERENCING NEW ROW AS n OLD o DESCRIPTION 'x' AS FOR EACH ROW "
     u"WHEN (n.a > 1) BEGIN SET x = 1; END",
     true},
    {u"CREATE FUNCTION f() RETURNS INTEGER LANGUAGE SQL NOT DETERMINISTIC READS SQL DATA RETURNS NULL ON "
     u"NULL "
     u"INPUT RETURN 1",
     true},
    {u"CREATE FUNCTION f() RETURNS INTEGER LANGUAGE CLR EXTERNAL NAME a.b.c", true},
    {u"CREATE PROCEDURE p() EXTERNAL", true},
    {u"CREATE PROCEDURE p() SELECT a FROM t; SELECT b FROM u", true},
    // Data manipulation, transactions and session statements.
    {u"INSERT INTO t DEFAULT VALUES", true},
    {u"INSERT INTO t (a, b) VALUES (1, 2), (3, 4)", true},
    {u"INSERT INTO t SELECT a FROM u", true},
    {u"INSERT INTO t (SELECT a FROM u)", true},
    {u"INSERT INTO t VALUES (DEFAULT, NULL, 1 + 2)", true},
    {u"INSERT INTO t VALUES (NULL + 1)", false},
    {u"UPDATE t x SET x.a = DEFAULT, b = NULL WHERE c = 1", true},
    {u"UPDATE t SET a = NULL + 1", false},
    {u"DELETE FROM t", true},
    {u"DELETE FROM db.t x WHERE x.a = 1", true},
    {u"DELETE t", false},
    {u"START TRANSACTION SNAPSHOT", true},
    {u"COMMIT WORK", true},
    {u"ROLLBACK", true},
    {u"BEGIN TRANSACTION", false},
    {u"SET PASSWORDS", true},
    {u"SET PASSWORDS 'a'", true},
    {u"SET PASSWORDS REMOVE 'a', 'b'", true},
    {u"LOGMESSAGE()", true},
    {u"ENABLE TRIGGER ALL", true},
    {u"DISABLE PROCEDURE p", true},
    {u"ASSERT TABLE a = TABLE b IGNORE ORDER", true},
    {u"USE DEFAULT_ALIAS", true},
    // Procedural statements.
    {u"IF a = 1 THEN SET x = 1; ELSEIF a = 2 THEN SET x = 2; ELSE SET x = 3; END IF", true},
    {u"IF a = 1 THEN SET x = 1 END IF", false},
    {u"WHILE x < 10 DO SET x = x + 1; END WHILE", true},
    {u"REPEAT SET x = x + 1; UNTIL x > 10 END REPEAT", true},
    {u"LEAVE", true},
    {u"ITERATE", true},
    {u"LEAVE l1", false},
    {u"TRY SELECT a FROM t; CATCH TRUE SET x = 1; END", true},
    {u"TRY SELECT a FROM t; END", false},
    {u"TRY SELECT a FROM t; CATCH TRUE END", true},
    {u"DECLARE a, b INTEGER DEFAULT 0", true},
    {u"DECLARE c CURSOR FOR SELECT a FROM t", true},
    {u"DECLARE c CURSOR FOR SELECT a FROM t UNION SELECT b FROM u", false},
    {u"DECLARE \"c\" INTEGER", false},
    {u"FETCH NEXT FROM c INTO a, b", true},
    {u"FETCH ABSOLUTE 5 FROM c INTO a", true},
    {u"FETCH FROM c INTO a", true},
    {u"FETCH c INTO a", false},
    {u"SET x = NULL", true},
    {u"SET x = NULL + 1", false},
    {u"SET x = a > 1", true},
    {u"RETURN", true},
    {u"RETURN (SELECT a FROM t)", true},
    {u"RETURN SELECT a FROM t", true},
    {u"CALL p()", true},
    {u"CALL db.p(1, 'x')", true},
    {u"p(1, 2)", true},
    {u"CALL p", false},
};

TEST(SqlParser, MatchAndFailTable) {
    for (const Case& c : kCases) {
        const Recognized r = Recognize(c.Text);
        // The error text is printed for rows that should have matched. When a row matched against
        // expectation the second line is empty, because a match leaves no error.
        EXPECT_EQ(r.Matched, c.Matches) << Narrow(c.Text) << "\n  " << Narrow(r.Error);
    }
}

// Codes that tell forms apart where the table above only shows that they match.
TEST(SqlParser, ChoiceCodesOfChosenForms) {
    // Looks for the part as one unbroken run anywhere in the codes. This keeps the checks below
    // free of the codes written before it, but it does not prove which column wrote the run, so
    // each part has to be long enough to be telling.
    auto contains = [](const std::vector<int32_t>& aCodes, const std::vector<int32_t>& aPart) {
        return std::search(aCodes.begin(), aCodes.end(), aPart.begin(), aPart.end()) != aCodes.end();
    };
    // RETURN: a parenthesized SELECT is a condition (code 0), a bare one a query (code 1).
    EXPECT_EQ(Recognize(u"RETURN (SELECT a FROM t)").Codes[6], 0);
    // Position 4 holds 9, the code of RETURN from the table of statement kinds. Position 6 is
    // where the two forms part, although both texts match and differ only in the parentheses.
    EXPECT_EQ(Recognize(u"RETURN SELECT a FROM t").Codes[6], 1);
    // National character types: NATIONAL CHARACTER LARGE OBJECT 2, NCHAR LARGE OBJECT 3, NCHAR(10) 0;
    // after them the data-type alternative 1 (string) and the character-kind alternative 1 (national).
    const Recognized national =
        Recognize(u"CREATE TABLE t (a NATIONAL CHARACTER LARGE OBJECT, b NCHAR LARGE OBJECT, c NCHAR(10))");
    // Stops the test here on a failed parse, since the searches below would then run over an empty
    // list and report misses that say nothing about the types.
    ASSERT_TRUE(national.Matched);
    EXPECT_TRUE(contains(national.Codes, {1, 1, 2, 0}));
    EXPECT_TRUE(contains(national.Codes, {1, 1, 3, 0}));
    // The third code is the 0 of NCHAR(10), where the two columns before it have 2 and 3. The
    // longer run is needed because a short one ending in zeros is more easily found by chance.
    EXPECT_TRUE(contains(national.Codes, {1, 1, 0, 0, 0, 1}));
    // Character types: CHARACTER LARGE OBJECT 1, CHARACTER VARYING(20) 5 with inner code 1.
    const Recognized character =
        Recognize(u"CREATE TABLE t (a CHARACTER LARGE OBJECT, b CHARACTER VARYING(20) CHARACTER SET 'x')");
    ASSERT_TRUE(character.Matched);
    // The second code is 0 here where the national types above have 1, so the same 1 in third
    // place now means CHARACTER LARGE OBJECT.
    EXPECT_TRUE(contains(character.Codes, {1, 0, 1, 0}));
    EXPECT_TRUE(contains(character.Codes, {1, 0, 5, 1, 1, 1}));
    // "SELECT a b": b is the alias (the option of the select item's alias matched).
    EXPECT_NE(Recognize(u"SELECT a b FROM t").Codes, Recognize(u"SELECT a FROM t").Codes);
}

// SELECT a FROM t WHERE followed by a = 1 inside n pairs of parentheses.
std::u16string Nested(int aPairs) {
    // The count is the same on both sides, so the parentheses balance and only their depth can
    // make the text fail. Nested(2) gives SELECT a FROM t WHERE ((a = 1)).
    return u"SELECT a FROM t WHERE " + std::u16string(static_cast<size_t>(aPairs), u'(') + u"a = 1" +
           std::u16string(static_cast<size_t>(aPairs), u')');
}

TEST(SqlParser, NestingIsBoundedByTheStack) {
    // 29 and 30 are neighbours on purpose: together they pin the limit exactly. A change to the
    // productions that alters how much stack one pair of parentheses takes moves the limit and
    // shows up here, even if every ordinary text still parses.
    EXPECT_TRUE(Recognize(Nested(29)).Matched);
    const Recognized deep = Recognize(Nested(30));
    EXPECT_FALSE(deep.Matched);
    // rfind with start 0 can find the text only at the very beginning, so this is a test for a
    // prefix. The position itself is left open, but running out of stack has to be reported in the
    // form of an ordinary syntax error.
    EXPECT_EQ(deep.Error.rfind(u"Syntax error at line 1 pos ", 0), 0u) << Narrow(deep.Error);
    // Far deeper texts are refused the same way, in bounded time and memory.
    EXPECT_FALSE(Recognize(Nested(100000)).Matched);
}

TEST(SqlParser, ShortcutsLeaveTheSameOutcome) {
    // Every text of the table, every prefix of it that ends at a token, and nested queries near the
    // stack limit: remembering query expressions per token position, and failing at once where the token
    // cannot begin a production, change nothing a caller sees.
    // Without the shortcuts, a failing text of nested queries takes exponential time, so the prefixes stay
    // shallow; whole texts go up to and past the stack limit.
    std::vector<std::pair<std::u16string, bool>> texts;  // text, and whether its prefixes are tried too
    for (const Case& c : kCases) texts.emplace_back(c.Text, true);
    // The depths start shallow and then crowd around the limit (60, 66, 70), since the outcome
    // with and without shortcuts could most easily part where the stack runs out.
    for (int pairs : {3, 8, 20, 40, 60, 66, 70}) {
        const std::u16string open(static_cast<size_t>(pairs), u'('), close(static_cast<size_t>(pairs), u')');
        // Prefixes are tried only for 3 and 8 pairs. Most prefixes of a nested text fail, and
        // without the shortcuts the work for a failure grows exponentially with the depth.
        const bool prefixes = pairs <= 8;
        texts.emplace_back(open + u"SELECT a FROM t" + close, prefixes);
        texts.emplace_back(open + u"SELECT a FROM t" + close + u" UNION SELECT b FROM u", prefixes);
        texts.emplace_back(u"SELECT a FROM " + open + u"SELECT a FROM t" + close + u" x", prefixes);
        // The two join forms below are added only for the shallow depths, whole and with their
        // prefixes.
        if (!prefixes) continue;
        texts.emplace_back(
            u"SELECT a FROM t WHERE a IN (SELECT a FROM " + open + u"t1 JOIN t2 ON a = b" + close + u")",
            true);
        texts.emplace_back(open + u"t1 JOIN t2 ON a = b" + close + u" x", true);
    }
    // Statements of every kind after another one, and blocks nested up to and past the stack limit (the
    // statement switch passes over the kinds a token cannot begin, or asks them in turn near the limit).
    texts.emplace_back(
        u"START TRANSACTION; COMMIT; ROLLBACK; SET a = 1; CALL p(); USE db; ENABLE x; ROLLBACK x", true);
    // The closing 1 begins no statement, so this text goes wrong only after several complete ones,
    // where the statement switch is asked again.
    texts.emplace_back(u"SELECT a FROM t; IF a THEN LEAVE b; END IF; WHILE 1 DO ITERATE c; END WHILE; 1",
                       true);
    // Only the 10-block text has its prefixes tried; the deeper ones are compared whole.
    for (int blocks : {10, 60, 80, 120}) {
        std::u16string nested;
        for (int i = 0; i < blocks; ++i) nested += u"BEGIN ";
        nested += u"ROLLBACK; COMMIT";
        for (int i = 0; i < blocks; ++i) nested += u" END";
        texts.emplace_back(nested, blocks == 10);
        // One END too many makes the parser go through all the blocks before it meets a token that
        // no block is left to take.
        texts.emplace_back(nested + u" END", false);
    }
    for (const auto& [text, prefixes] : texts) {
        std::unique_ptr<TTokenList> tokens;
        TkrSQLTokenizer tokenizer;
        // Without a complete token list there is nothing to parse either way, so such a text is
        // passed over and not counted as a failure.
        if (!tokenizer.Tokenize(text.data(), text.size(), false, false, tokens)) continue;
        // Both runs read the same token list and differ only in the flag. Whether the text matches
        // is of no interest here, only that the two outcomes are equal; the expected results are
        // checked by the other tests.
        EXPECT_TRUE(testing::RecognitionOutcome(*tokens, true) == testing::RecognitionOutcome(*tokens, false))
            << Narrow(text);
        // A prefix holds the tokens 0 to end - 1. With four tokens in the list, end takes the
        // values 1 and 2, giving prefixes of one and two tokens; the whole text was already
        // compared above. When prefixes is false the loop never starts.
        for (int32_t end = 1; prefixes && end < tokens->TokenCount() - 1; ++end) {
            // Cuts from the start of the first token to the end of the last one kept, so the
            // spacing in between stays as it was and no token is split.
            const std::u16string prefix(tokens->GetTokenBufferStart(0), tokens->GetTokenBufferEnd(end - 1));
            // A list of its own for each prefix: the outer list must stay unchanged, because the
            // next round reads its token positions again.
            std::unique_ptr<TTokenList> cut;
            ASSERT_TRUE(tokenizer.Tokenize(prefix.data(), prefix.size(), false, false, cut));
            EXPECT_TRUE(testing::RecognitionOutcome(*cut, true) == testing::RecognitionOutcome(*cut, false))
                << Narrow(prefix);
        }
    }
}

TEST(SqlParser, ThreadsRecognizeAtOnce) {
    // The keyword table and the productions' first tokens are shared by all parsers: threads that
    // recognize at once agree with each other and with the table.
    std::vector<std::vector<Recognized>> results(4);
    std::vector<std::thread> threads;
    for (auto& result : results)
        threads.emplace_back([&result] {
            // The threads only collect results; the checks run on the main thread after the joins.
            // Rows are appended in table order, so entry i belongs to kCases[i].
            for (const Case& c : kCases) result.push_back(Recognize(c.Text));
        });
    // All threads must be joined before the first result is read, otherwise the vectors could
    // still be growing.
    for (std::thread& thread : threads) thread.join();
    for (const auto& result : results) {
        // Guards the indexing below, both into this result and into results[0], which is the first
        // to pass through this check.
        ASSERT_EQ(result.size(), std::size(kCases));
        for (size_t i = 0; i < result.size(); ++i) {
            EXPECT_EQ(result[i].Matched, kCases[i].Matches) << Narrow(kCases[i].Text);
            // The table holds no codes or messages, so the first thread's results serve as the
            // reference for these two fields.
            EXPECT_EQ(result[i].Codes, results[0][i].Codes);
            EXPECT_EQ(result[i].Error, results[0][i].Error);
        }
    }
}

TEST(SqlParser, AParseAfterAnotherOnItsThreadIsTheParseOfAFreshThread) {
    // A parser takes the code and memo buffers its thread's last parser gave back: what a longer text,
    // a failed one or one with remembered query expressions left in them never reaches the next parse.
    const std::u16string open(20, u'('), close(20, u')');
    // The three texts leave the buffers in different states: the first stops before the FROM of
    // its second SELECT, the second stops at a WHERE without a condition, and the third is one
    // pair past the nesting limit.
    const std::u16string before[] = {
        u"SELECT a FROM " + open + u"SELECT a FROM t" + close + u" x UNION SELECT b",
        open + u"t1 JOIN t2 ON a = b" + close + u" x WHERE", Nested(30)};
    for (const std::u16string& earlier : before)
        for (const Case& c : kCases) {
            Recognized alone;
            // A new thread has no buffers from an earlier parser, so this is the clean result to
            // compare with. Joining at once makes sure it is complete before it is read, and the
            // buffers of the test's own thread are not touched.
            std::thread([&] { alone = Recognize(c.Text); }).join();
            // The result is dropped because only what this parse leaves behind on the thread
            // matters. It has to come directly before the next line, with no other parse between
            // them on this thread.
            Recognize(earlier);
            const Recognized after = Recognize(c.Text);
            EXPECT_EQ(after.Matched, alone.Matched) << Narrow(c.Text);
            EXPECT_EQ(after.Codes, alone.Codes) << Narrow(c.Text);
            EXPECT_EQ(after.Error, alone.Error) << Narrow(c.Text);
        }
}

TEST(SqlParser, ParenthesizedQueriesTakeLinearTime) {
    // Each of these would take time exponential in its depth if every alternative that begins with a
    // parenthesized query recognized it again.
    const std::u16string open(60, u'('), close(60, u')');
    // If the work doubled at each of the 60 levels, it would grow by a factor of 2^60, more than
    // 10^18. The limit of two seconds can therefore be generous to slow machines and still tell
    // linear from exponential.
    const std::u16string texts[] = {u"SELECT a FROM " + open + u"t" + close, open + u"t1 JOIN t2" + close,
                                    u"SELECT a FROM " + open + u"SELECT a FROM t" + close + u" x",
                                    u"INSERT INTO t " + open + u"t1 JOIN t2 ON 1 = 1" + close + u" y"};
    for (const std::u16string& text : texts) {
        // steady_clock never goes backwards, so setting the system time during the test cannot
        // distort the measurement.
        const auto started = std::chrono::steady_clock::now();
        // The outcome is ignored on purpose: this test is about time, and a text may match or fail
        // as long as it is decided quickly.
        Recognize(text);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2)) << Narrow(text);
    }
}

TEST(SqlParser, SyntaxErrorNamesTheFarthestTokenAndWhatWasExpected) {
    std::unique_ptr<TTokenList> tokens;
    TkrSQLTokenizer tokenizer;
    const std::u16string text = u"SELECT a FROM";
    ASSERT_TRUE(tokenizer.Tokenize(text.data(), text.size(), false, false, tokens));
    // The parser is used directly here because Recognize keeps only the finished message, while
    // this test also needs the failing token and the list of expected ones.
    TkrSQLParser parser(tokens.get());
    ASSERT_FALSE(parser.Parse());
    // Tokens count from 0: SELECT, a and FROM are 0 to 2, so 3 is the end of the text.
    EXPECT_EQ(parser.FailedTokenIndex(), 3);
    std::u16string found;
    int32_t foundIndex = -1;
    const std::u16string expected = parser.ExpectedTokensString(found, foundIndex);
    EXPECT_EQ(found, u"<eof>");
    EXPECT_NE(expected.find(u"<identifier>"), std::u16string::npos) << Narrow(expected);
    // Words such as description or key can serve as names, so wherever a name may stand they all
    // could too. The list must sum them up as <identifier> and not name them one by one. The loop
    // relies on their kinds forming one unbroken range with both ends included.
    for (int kind = krSqlFirstNonReservedWord; kind <= krSqlLastNonReservedWord; ++kind)
        for (int32_t i = 0; i < parser.ExpectedTokenCount(); ++i) EXPECT_NE(parser.GetExpectedToken(i), kind);
    // The parser failed at <eof>, yet the message names FROM and its position: nine characters
    // come before it, so it stands at 10. An error at the end of the text is thus shown at the
    // last real token. The word after "expected:" is the token found, and the expected ones stand
    // before it.
    EXPECT_EQ(SqlSyntaxErrorMessage(parser),
              u"Syntax error at line 1 pos 10: " + expected + u" expected: FROM");

    // The SUBSTRING prefix.
    const Recognized r = Recognize(u"SELECT a FROM t WHERE");
    // The list must begin with these two entries. WHERE stands at position 17, so the fixed
    // opening up to "pos " takes 27 characters and "17: " another 4, which puts the list at index
    // 31.
    EXPECT_EQ(r.Error.find(u"<builtin_function>, <stored_function>, "), 31u) << Narrow(r.Error);
}

// Statements of the tests and peer scripts with a token deleted, doubled, swapped or cut off: the error
// names the farthest token reached, where it stands, and every kind that could have stood there.
TEST(SqlParser, SyntaxErrorsOfDamagedStatements) {
    // Whole messages are compared, so the order of the expected tokens and the punctuation count
    // as well. Single marks are quoted while longer ones such as <= and words are not, and the
    // last entry is joined with "or". Example: in Commit? the question mark is the seventh
    // character, hence pos 7, and what could have followed is a semicolon, the end of the text or
    // WORK.
    const std::pair<std::u16string, std::u16string> kDamaged[] = {
        {u"DROP INDEX t4_b", u"Syntax error at line 1 pos 12: '.' expected: t4_b"},
        {u"SELECT upper FROM (SELECT 1 AS x) AS d",
         u"Syntax error at line 1 pos 33: ',', FROM or INTO expected: )"},
        {u"Commit?", u"Syntax error at line 1 pos 7: ';', <eof> or WORK expected: ?"},
        {u"CREATE UNIQUE INDEX i ON t ( a DESC NULLS AT TOP,  b NULLS AT BOTTOM)",
         u"Syntax error at line 1 pos 43: FIRST, LAST or ONLY expected: AT"},
        {u"INSERT INTO t VALUES (NULL + 1)", u"Syntax error at line 1 pos 28: ',' or ')' expected: +"},
        {u"IF a = 1 THEN SET x = 1 END IF",
         u"Syntax error at line 1 pos 25: '-', ';', '*', '/', '%', '+', '<', '=', '>', %%, <=, <>, >=, ||, "
         u"AND, BETWEEN, IN, IS, LIKE, MATCH, NOT, OR or SIMILAR expected: END"},
        {u"DECLARE c CURSOR FOR SELECT a FROM t UNION SELECT b FROM u",
         u"Syntax error at line 1 pos 38: ',', ';', '.', '(', <eof>, <identifier>, <quoted_name>, "
         u"<quoted_temp_name>, AS, CROSS, FULL, GROUP, HAVING, INNER, JOIN, LEFT, NATURAL, ORDER, RIGHT or "
         u"WHERE expected: UNION"},
        {u"FETCH c INTO a",
         u"Syntax error at line 1 pos 7: ABSOLUTE, CURRENT, FIRST, FROM, LAST, NEXT, PRIOR or RELATIVE "
         u"expected: c"},
        {u"RETURN a * 2; END",
         u"Syntax error at line 1 pos 15: ';', '(', #B, #I, #S, <eof>, <identifier>, <quoted_name>, "
         u"<quoted_temp_name>, ALTER, ASSERT, BEGIN, CALL, CLOSE, COMMIT, CREATE, DECLARE, DELETE, DISABLE, "
         u"DROP, ENABLE, EXECUTE, FETCH, IF, INSERT, ITERATE, LEAVE, LOGMESSAGE, OPEN, REPEAT, RETURN, "
         u"ROLLBACK, SELECT, SET, SIGNAL, START, TABLE, TRY, UPDATE, USE or WHILE expected: END"},
        {u"( - x1 . c * x1 . b ) FROM t3 AS x1 WHERE x1 . f < 'oak'",
         u"Syntax error at line 1 pos 3: '(', <identifier>, <quoted_name>, <quoted_temp_name>, SELECT or "
         u"TABLE expected: -"},
        {u"( SELECT 4 * x1 . b ) FROM t3 AS x1 WHERE x1 . f <= x1 . f",
         u"Syntax error at line 1 pos 21: '-', ',', '.', '(', '*', '/', '%', '+', '<', '=', '>', %%, <=, <>, "
         u"<identifier>, <quoted_name>, <quoted_temp_name>, >=, ||, AND, AS, BETWEEN, FROM, IN, INTO, IS, "
         u"LIKE, MATCH, NOT, OR or SIMILAR expected: )"},
        {u"above ( 3", u"Syntax error at line 1 pos 9: '-', ',', ')', '*', '/', '+' or || expected: 3"},
        {u"START TRANSACTION TRANSACTION SERIALIZABLE",
         u"Syntax error at line 1 pos 19: ';', <eof>, SERIALIZABLE or SNAPSHOT expected: TRANSACTION"},
        {u"#L + #T 5000 #OPT :: session :: AUTOCOMMITONDDL = '1' #OPT ::",
         u"Syntax error at line 1 pos 60: <identifier> expected: ::"},
        {u"#B + #I - #S - BEGIN LEAVE ; ; #I + BEGIN LEAVE ; END",
         u"Syntax error at line 1 pos 30: '(', <identifier>, <quoted_name>, <quoted_temp_name>, ALTER, "
         u"ASSERT, BEGIN, CALL, CLOSE, COMMIT, CREATE, DECLARE, DELETE, DISABLE, DROP, ENABLE, END, EXECUTE, "
         u"FETCH, IF, INSERT, ITERATE, LEAVE, LOGMESSAGE, OPEN, REPEAT, RETURN, ROLLBACK, SELECT, SET, "
         u"SIGNAL, START, TABLE, TRY, UPDATE, USE or WHILE expected: ;"},
    };
    // Both sides are narrowed so that a mismatch prints as readable text. A damaged text that
    // matched after all would give an empty error and so fail here too.
    for (const auto& [text, error] : kDamaged)
        EXPECT_EQ(Narrow(Recognize(text).Error), Narrow(error)) << Narrow(text);
}

// Texts longer than a token page: the tokens past the first page are matched, and an error there is
// placed on its own line and position.
TEST(SqlParser, TextsBeyondTheFirstTokenPage) {
    std::u16string list = u"SELECT a FROM t WHERE x IN (0";
    // Each round adds two tokens and one line, so the list is more than two pages long, not just
    // slightly over one.
    for (int i = 0; i < krTokensPerPage; ++i) list += u",\n1";
    const Recognized matched = Recognize(list + u")");
    EXPECT_TRUE(matched.Matched) << Narrow(matched.Error);
    const Recognized failed = Recognize(list + u") )");
    ASSERT_FALSE(failed.Matched);
    // The second ")" on the last of the krTokensPerPage + 1 lines.
    static_assert(krTokensPerPage + 1 == 4680);
    EXPECT_EQ(failed.Error.rfind(u"Syntax error at line 4680 pos 4: ", 0), 0u) << Narrow(failed.Error);
}

}  // namespace
}  // namespace kr
