#pragma once
// SQL texts from clients, for the hostile-input test and the SQL fuzzer: seed statements that cover the
// dialect, and the scan and recognition a statement's text goes through when it is prepared. A text
// that does not scan or does not match is refused with the message the statement would raise; the whole
// compile builds the nodes of a text that matched and simplifies them as a preparation does.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/sql/builder/sql_builder.h"
#include "engine/sql/parser/sql_parser.h"
#include "engine/sql/parser/sql_tokenizer.h"
#include "engine/sql/tree/sql_block.h"
#include "engine/sql/tree/sql_context.h"
#include "platform/exceptions.h"

namespace kr::hostile {

inline const char16_t* const kSqlSeeds[] = {
    u"SELECT a FROM t",
    u"#L+ #T 100 #OPT::statement::item='v' SELECT DISTINCT TOP 10, 20 a AS x, t.*, COUNT(*) FROM db.t x "
    u"LEFT OUTER JOIN (SELECT b FROM u WHERE b IN (1, 2)) y ON x.a = y.b WHERE a BETWEEN 1 AND 2 AND NOT "
    u"EXISTS (SELECT c FROM v) GROUP BY a HAVING COUNT(*) > 1 ORDER BY 1 DESC NULLS LAST; -- done\n",
    u"SELECT CASE WHEN a = 1 THEN 'x' || N'y' ELSE CAST(b AS VARCHAR(10)) END, SUBSTRING(s FROM 2 FOR 3), "
    u"TRIM(LEADING 'x' FROM s), EXTRACT(YEAR FROM d), INTERVAL -'1:30' HOUR TO MINUTE, X'00FF', [0A1b], "
    u"U&'abc' UESCAPE '!', -1.5e3 * (c + ?) / :p FROM t UNION ALL SELECT a FROM u INTERSECT SELECT b FROM v",
    u"(((SELECT a FROM t WHERE ((a = 1) OR (b = 2)))))",
    u"SELECT * FROM t1 JOIN (t2 CROSS JOIN t3) ON t1.a = t2.a, TABLE(p(1, 'x')) z",
    u"INSERT INTO t (a, b) VALUES (1, DEFAULT), (NULL, 'x'); INSERT INTO t SELECT a FROM u; "
    u"UPDATE t x SET x.a = DEFAULT, b = b + 1 WHERE c = 1; DELETE FROM db.t WHERE a IS NOT NULL",
    u"CREATE GLOBAL TEMPORARY TABLE t DESCRIPTION 'd' BLOCKSIZE 4096 (a INTEGER DEFAULT 0 NOT NULL PRIMARY "
    u"KEY, "
    u"b NATIONAL CHARACTER LARGE OBJECT, c NUMERIC(10, 2) CHECK (c > 0), d BYTEARRAY(16), "
    u"CONSTRAINT fk FOREIGN KEY (a) REFERENCES u (b) ON DELETE CASCADE)",
    u"CREATE UNIQUE INDEX ix ON t (a DESC, b COLLATE 'x' IGNORE CASE); ALTER TABLE t ALTER c CAST INTEGER "
    u"RESTRICT WITH BESTFIT; DROP INDEX IF EXISTS db.t.ix; CREATE ALIAS a FROM MEMORY",
    u"CREATE OR ALTER PROCEDURE p(IN a INTEGER, OUT b INTEGER) LANGUAGE SQL MODIFIES SQL DATA BEGIN "
    u"DECLARE c CURSOR FOR SELECT a FROM t; DECLARE x, y INTEGER DEFAULT 0; OPEN c; FETCH NEXT FROM c INTO "
    u"x; "
    u"WHILE x < 10 DO SET x = x + 1; END WHILE; IF x = 1 THEN LEAVE; ELSEIF x = 2 THEN ITERATE; ELSE "
    u"SIGNAL 'e'; END IF; TRY CALL q(1); CATCH TRUE END; CLOSE c; END",
    u"CREATE FUNCTION f(a AS INTEGER) RETURNS TABLE RETURN (SELECT x FROM t WHERE y = a); "
    u"CREATE TRIGGER tr BEFORE UPDATE OF a, DELETE ON t REFERENCING OLD AS o FOR EACH ROW SET x = 1; "
    u"CREATE VIEW v (x) AS SELECT a FROM t UNION SELECT b FROM u",
    u"START TRANSACTION SNAPSHOT; COMMIT WORK; ROLLBACK; SET PASSWORDS ADD 'a', 'b'; USE db; "
    u"ENABLE TRIGGER ALL; EXECUTE IMMEDIATE 'x'; LOGMESSAGE('a', 1); ASSERT TABLE a = TABLE b IGNORE ORDER",
    u"SELECT \"quoted name\", \"<temp>\" FROM t /* a comment */ WHERE CONTAINS(ix, 'a' AND NOT 'b' OR STARTS "
    u"WITH 'c') // line comment\r\n",
};

inline std::vector<uint8_t> Utf16Bytes(std::u16string_view aText) {
    std::vector<uint8_t> bytes;
    for (const char16_t c : aText) {
        bytes.push_back(static_cast<uint8_t>(c));
        bytes.push_back(static_cast<uint8_t>(c >> 8));
    }
    return bytes;
}

// Code units from little-endian byte pairs (an odd last byte is dropped).
inline std::u16string TextOfUtf16Bytes(const uint8_t* aData, size_t aSize) {
    std::u16string text;
    text.reserve(aSize / 2);
    for (size_t i = 0; i + 1 < aSize; i += 2)
        text.push_back(static_cast<char16_t>(aData[i] | aData[i + 1] << 8));
    return text;
}

// Scans and recognizes aText; raises os::Exception with the statement's message when it is refused.
// Answers the number of choice codes of a text that matched.
inline int32_t ScanAndRecognize(std::u16string_view aText) {
    std::unique_ptr<TTokenList> tokens;
    TkrSQLTokenizer tokenizer;
    if (!tokenizer.Tokenize(aText.data(), aText.size(), false, false, tokens))
        throw os::Exception(SqlInvalidTokenMessage(*tokens));
    TkrSQLParser parser(tokens.get());
    if (!parser.Parse()) throw os::Exception(SqlSyntaxErrorMessage(parser));
    return parser.CodePtr;
}

// Compiles aText as a statement's preparation does before it binds to a database: scan, recognize, build
// the nodes, simplify them until nothing changes. A refusal raises os::Exception (the builder's errors
// and the constructs not supported are refusals too).
inline void CompileAndSimplify(std::u16string_view aText) {
    std::unique_ptr<TkrSqlCompiledText> compiled = krCompileSql(aText);
    TkrSqlContext context(nullptr, os::Now(), nullptr);
    while (compiled->Block().Simplify(&context)) {
    }
}

}  // namespace kr::hostile
