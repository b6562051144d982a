// Functions over the columns of a stored table: a call whose argument is one bound column reads it on a
// shorter path (the column's reference, its stored number) than a call over an expression of the same
// column. Both must answer alike for every column type, with NULLs, padded texts, wide texts and
// per-row arguments, and again when the statement runs a second time over changed rows.
#include <gtest/gtest.h>

#include "engine/foundation/locales.h"
#include "engine/sql/proxy/sql_live_mapping.h"
#include "engine/sql/query/select_test_support.h"

namespace kr {
namespace {

using os::Variant;
using namespace kr::test_sql;
using namespace kr::test_select;

class FunctionColumnsTest : public SelectTest {
  protected:
    // f(k INT, a INT, l BIGINT, d DOUBLE, s8 SHORTSTRING(12), n8 VARCHAR(12), c CHAR(6), w NVARCHAR(12)).
    void FillF() {
        Create(u"f", {{u"k", krtInt32},
                      {u"a", krtInt32},
                      {u"l", krtInt64},
                      {u"d", krtDouble},
                      {u"s8", krtShortString, 12},
                      {u"n8", krtNullString, 12},
                      {u"c", krtNullString, 6, 6},
                      {u"w", krtWideString, 12}});
        auto f = Open(u"f");
        const Variant null = Variant::Null();
        const Variant texts[] = {Variant(u"abcdef"), Variant(u"x"), null, Variant(u""),
                                 Variant(u"h\u00e9lo")};
        const int64_t numbers[] = {-7, 0, 2147483647, -2147483647, 12};
        for (int k = 1; k <= 10; ++k) {
            const Variant text = texts[k % 5];
            const int64_t n = numbers[(k * 3) % 5];
            const bool nullNumber = k % 4 == 0;
            Insert(*f, {Variant(k), nullNumber ? null : Variant(static_cast<int32_t>(n)),
                        nullNumber ? null : Variant::FromInt64(n * 1000003), Variant(n * 0.0123456 - k), text,
                        text, text, text});
        }
    }
};

TEST_F(FunctionColumnsTest, ColumnArgumentsAnswerAsExpressionsOfThem) {
    FillF();
    // Each call over a column, beside the same call over an expression that is not the column alone.
    const std::pair<std::u16string, std::u16string> calls[] = {
        {u"ABS(a)", u"ABS(a + 0)"},
        {u"ABS(l)", u"ABS(l + 0)"},
        {u"ABS(d)", u"ABS(d + 0)"},
        {u"MOD(a, k)", u"MOD(a + 0, k + 0)"},
        {u"CAST(d AS DECIMAL(10, 2))", u"CAST(d + 0 AS DECIMAL(10, 2))"},
        {u"CAST(a AS DECIMAL(12, 1))", u"CAST(a + 0 AS DECIMAL(12, 1))"},
    };
    const std::u16string texts[] = {u"s8", u"n8", u"c", u"w"};
    std::vector<std::pair<std::u16string, std::u16string>> all(std::begin(calls), std::end(calls));
    for (const std::u16string& t : texts) {
        const std::u16string e = u"(" + t + u" || '')";
        for (const std::u16string_view form :
             {u"SUBSTRING(%s FROM 2 FOR 3)", u"SUBSTRING(%s FROM k)", u"SUBSTRING(%s FROM RIGHT 2 FOR 3)",
              u"SUBSTRING(%s FROM 3 TO 5)", u"UPPER(%s)", u"LOWER(%s)", u"TOSTRING(%s)"}) {
            const size_t at = form.find(u"%s");
            const std::u16string head(form.substr(0, at)), tail(form.substr(at + 2));
            all.push_back({head + t + tail, head + e + tail});
        }
    }
    const auto select = [](const std::u16string& aCall) {
        return u"SELECT k, " + aCall + u" FROM f ORDER BY k";
    };
    bool upper = true;
    for (const auto& [column, expression] : all) {
        SCOPED_TRACE(os::Utf16ToUtf8(column));
        const std::vector<std::string> expected = RunRows(select(expression));
        ASSERT_EQ(expected.size(), 10u);
        EXPECT_EQ(RunRows(select(column)), expected);
        // The same statement once more, after the rows changed under it.
        std::unique_ptr<TkrSqlCompiledText> kept = std::move(Compiled);
        const std::u16string fold = upper ? u"UPPER" : u"LOWER";
        upper = !upper;
        Run(u"UPDATE f SET a = -a, l = l - 1, d = d - 1, s8 = " + fold + u"(s8), n8 = " + fold +
            u"(n8), c = " + fold + u"(c), w = " + fold + u"(w) WHERE k > 4");
        Run(u"UPDATE f SET a = CASE WHEN a IS NULL THEN 5 ELSE NULL END WHERE k = 8");
        const std::vector<std::string> changed = RunRows(select(expression));
        Compiled = std::move(kept);
        const auto again = RunAgain();
        ASSERT_NE(again, nullptr);
        EXPECT_EQ(Rows(*again), changed);
    }
}

// Texts read from their stored bytes convert from their column's code page and keep its locale: 8-bit
// columns under a collation of their own, and texts longer than the short conversion buffer.
TEST_F(FunctionColumnsTest, StoredTextsReadAsTheirValues) {
    Run(u"CREATE TABLE t (k INTEGER, tr VARCHAR(20) COLLATE 'Turkish', en VARCHAR(20), "
        u"lg VARCHAR(700), wl NVARCHAR(700))");
    const std::u16string longText = std::u16string(150, u'\u00e9') + std::u16string(150, u'a') + u"Z";
    const std::u16string longLiteral = u"'" + longText + u"'";
    Run(u"INSERT INTO t VALUES (1, '\u0131\u015f\u0131k', 'istanbul', " + longLiteral + u", " + longLiteral +
        u"), (2, NULL, '', NULL, ''), (3, 'iz', NULL, 'x', 'y'), (4, '', 'AbC', " + longLiteral + u", NULL)");
    const std::u16string columns[] = {u"tr", u"en", u"lg", u"wl"};
    for (const std::u16string& c : columns) {
        for (const std::u16string_view form : {u"UPPER(%s)", u"LOWER(%s)", u"SUBSTRING(%s FROM 2 FOR 3)",
                                               u"SUBSTRING(%s FROM RIGHT 2)", u"SUBSTRING(%s FROM 290)"}) {
            const size_t at = form.find(u"%s");
            const std::u16string head(form.substr(0, at)), tail(form.substr(at + 2));
            const std::u16string column = head + c + tail, expression = head + u"(" + c + u" || '')" + tail;
            SCOPED_TRACE(os::Utf16ToUtf8(column));
            const auto select = [](const std::u16string& aCall) {
                return u"SELECT k, " + aCall + u" FROM t ORDER BY k";
            };
            EXPECT_EQ(RunRows(select(column)), RunRows(select(expression)));
        }
    }
    // The Turkish column's dotless and dotted i, and the long text past its 256th character.
    EXPECT_EQ(RunRows(u"SELECT k, CAST(UPPER(tr) AS NVARCHAR(20)), SUBSTRING(lg FROM 299) FROM t ORDER BY k"),
              (std::vector<std::string>{"1,I\xC5\x9EIK,aaZ", "2,<null>,<null>", "3,\xC4\xB0Z,", "4,,aaZ"}));
}

// A result column made from an 8-bit column keeps every character the column holds: read directly, through
// a string function of it or of an expression of it, and cast to a wide or an 8-bit text. The columns' code
// pages (Turkish, Russian) hold characters that the default one has not.
TEST_F(FunctionColumnsTest, ResultsOfEightBitColumnsKeepTheirCharacters) {
    Run(u"CREATE TABLE p (k INTEGER, tr VARCHAR(20) COLLATE 'Turkish', ru VARCHAR(20) COLLATE 'Russian')");
    Run(u"INSERT INTO p VALUES (1, ' \u0130stanbul \u015fi\u011f ', ' \u041c\u043e\u0441\u043a\u0432\u0430 "
        u"')");
    struct Case {
        std::u16string_view Form;  // %s is the column
        const char* Turkish;
        const char* Russian;
    };
    const Case cases[] = {
        {u"%s", " \xC4\xB0stanbul \xC5\x9Fi\xC4\x9F ", " \xD0\x9C\xD0\xBE\xD1\x81\xD0\xBA\xD0\xB2\xD0\xB0 "},
        {u"UPPER(%s)", " \xC4\xB0STANBUL \xC5\x9E\xC4\xB0\xC4\x9E ",
         " \xD0\x9C\xD0\x9E\xD0\xA1\xD0\x9A\xD0\x92\xD0\x90 "},
        {u"LOWER(%s)", " istanbul \xC5\x9Fi\xC4\x9F ", " \xD0\xBC\xD0\xBE\xD1\x81\xD0\xBA\xD0\xB2\xD0\xB0 "},
        {u"SUBSTRING(%s FROM 2 FOR 3)", "\xC4\xB0st", "\xD0\x9C\xD0\xBE\xD1\x81"},
        {u"TRIM(%s)", "\xC4\xB0stanbul \xC5\x9Fi\xC4\x9F",
         "\xD0\x9C\xD0\xBE\xD1\x81\xD0\xBA\xD0\xB2\xD0\xB0"},
        {u"CAST(%s AS NVARCHAR(20))", " \xC4\xB0stanbul \xC5\x9Fi\xC4\x9F ",
         " \xD0\x9C\xD0\xBE\xD1\x81\xD0\xBA\xD0\xB2\xD0\xB0 "},
        {u"CAST(%s AS VARCHAR(20))", " \xC4\xB0stanbul \xC5\x9Fi\xC4\x9F ",
         " \xD0\x9C\xD0\xBE\xD1\x81\xD0\xBA\xD0\xB2\xD0\xB0 "},
        {u"CAST(UPPER(%s) AS NVARCHAR(20))", " \xC4\xB0STANBUL \xC5\x9E\xC4\xB0\xC4\x9E ",
         " \xD0\x9C\xD0\x9E\xD0\xA1\xD0\x9A\xD0\x92\xD0\x90 "},
        // A cast naming its own collation stores in that collation's code page: the Turkish characters
        // that the Russian one lacks come back as the replacement, and the other way round.
        {u"CAST(%s AS VARCHAR(20) COLLATE 'Russian')", " ?stanbul ?i? ",
         " \xD0\x9C\xD0\xBE\xD1\x81\xD0\xBA\xD0\xB2\xD0\xB0 "},
        {u"CAST(CAST(%s AS NVARCHAR(20)) AS VARCHAR(20) COLLATE 'Turkish')",
         " \xC4\xB0stanbul \xC5\x9Fi\xC4\x9F ", " ?????? "},
        {u"SUBSTRING(UPPER(%s) FROM 1)", " \xC4\xB0STANBUL \xC5\x9E\xC4\xB0\xC4\x9E ",
         " \xD0\x9C\xD0\x9E\xD0\xA1\xD0\x9A\xD0\x92\xD0\x90 "},
    };
    for (const Case& c : cases) {
        const size_t at = c.Form.find(u"%s");
        const std::u16string head(c.Form.substr(0, at)), tail(c.Form.substr(at + 2));
        for (const std::u16string& argument : {std::u16string(u"%s"), std::u16string(u"(%s || '')")}) {
            const auto call = [&](std::u16string_view aColumn) {
                std::u16string inner = argument;
                inner.replace(inner.find(u"%s"), 2, aColumn);
                return head + inner + tail;
            };
            const std::u16string text = u"SELECT " + call(u"tr") + u", " + call(u"ru") + u" FROM p";
            SCOPED_TRACE(os::Utf16ToUtf8(text));
            EXPECT_EQ(RunRows(text), (std::vector<std::string>{std::string(c.Turkish) + "," + c.Russian}));
        }
    }
    // Grouped and duplicate-free results build their columns on paths of their own.
    Run(u"INSERT INTO p VALUES (2, 'i\u015f', '\u043c\u043e')");
    EXPECT_EQ(RunRows(u"SELECT UPPER(tr), UPPER(ru), COUNT(*) FROM p WHERE k = 2 GROUP BY tr, ru"),
              (std::vector<std::string>{"\xC4\xB0\xC5\x9E,\xD0\x9C\xD0\x9E,1"}));
    EXPECT_EQ(RunRows(u"SELECT DISTINCT LOWER(tr), UPPER(ru) FROM p WHERE k = 2"),
              (std::vector<std::string>{"i\xC5\x9F,\xD0\x9C\xD0\x9E"}));
    EXPECT_EQ(RunRows(u"SELECT MAX(UPPER(tr)), MIN(LOWER(ru)) FROM p WHERE k = 2"),
              (std::vector<std::string>{"\xC4\xB0\xC5\x9E,\xD0\xBC\xD0\xBE"}));
    // Texts of two code pages are not joined into one, whether read directly or through a function.
    EXPECT_EQ(Error(u"SELECT UPPER(tr) || UPPER(ru) FROM p"), Error(u"SELECT tr || ru FROM p"));
    EXPECT_NE(Error(u"SELECT tr || ru FROM p"), "");
    // A character set named without a collation stores in its code page.
    const std::u16string cyrillic = krCodePageToCharset(1251);
    ASSERT_NE(cyrillic, u"<Unknown>");
    EXPECT_EQ(
        RunRows(u"SELECT CAST(CAST(ru AS NVARCHAR(20)) AS VARCHAR(20) CHARACTER SET '" + cyrillic +
                u"'), CAST(tr AS VARCHAR(20) CHARACTER SET '" + cyrillic + u"') FROM p WHERE k = 1"),
        (std::vector<std::string>{" \xD0\x9C\xD0\xBE\xD1\x81\xD0\xBA\xD0\xB2\xD0\xB0 , ?stanbul ?i? "}));
}

// A column naming no collation of its own stores and reads its texts in its table's default one, whichever
// way the text comes in (a literal, an update, a parameter) and wherever it goes (a result, a table made
// from the query, a copy of the table); a column with a collation of its own keeps that one.
TEST_F(FunctionColumnsTest, ColumnsTakeTheirTablesDefaultCollation) {
    Run(u"CREATE TABLE t1 DEFAULT COLLATION 'Turkish' (k INTEGER, a VARCHAR(10), r VARCHAR(10) COLLATE "
        u"'Russian', c CHAR(4))");
    Run(u"INSERT INTO t1 VALUES (1, '\u015fi\u011f', '\u043c\u0438\u0440', '\u0130\u015f')");
    Run(u"INSERT INTO t1 VALUES (2, 'x', 'y', 'z')");
    Run(u"UPDATE t1 SET a = '\u011f\u0131\u015f' WHERE k = 2");
    Run(u"UPDATE t1 SET c = UPPER(a) WHERE k = 2");
    {
        const char16_t text[] = u"\u00e7\u011f";
        TkrSqlStatement* statement = static_cast<TkrSqlStatement*>(NewStatement());
        ASSERT_EQ(statement->Prepare(stQuery, u"INSERT INTO t1 (k, a) VALUES (3, ?)", nullptr), 0u);
        ASSERT_EQ(statement->SetParams(OneParameter(krtWideString, text, sizeof(text)), nullptr), 0u);
        TkrAbstractCursor* cursor = nullptr;
        EXPECT_EQ(statement->Exec(cursor, omReadWrite, nullptr), 0u);
        if (cursor != nullptr) cursor->Free();
        statement->Free();
    }
    const std::vector<std::string> rows = {"1,\xC5\x9Fi\xC4\x9F,\xD0\xBC\xD0\xB8\xD1\x80,\xC4\xB0\xC5\x9F  ",
                                           "2,\xC4\x9F\xC4\xB1\xC5\x9F,y,\xC4\x9EI\xC5\x9E ",
                                           "3,\xC3\xA7\xC4\x9F,<null>,<null>"};
    EXPECT_EQ(RunRows(u"SELECT k, a, r, c FROM t1 ORDER BY k"), rows);
    // The stored bytes are those of the Turkish code page (ş 0xFE, ğ 0xF0), as the table's keys and
    // comparisons read them; a character the default code page has alike (ç) keeps its byte.
    {
        auto t1 = Open(u"t1");
        ASSERT_TRUE(t1->First());
        const auto* stored = reinterpret_cast<const char*>(t1->FieldNC(1)->StoredBytes());
        ASSERT_NE(stored, nullptr);
        EXPECT_EQ(std::string(stored), "\xFEi\xF0");
        ASSERT_TRUE(t1->Next() && t1->Next());
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(t1->FieldNC(1)->StoredBytes())), "\xE7\xF0");
        // The table's copy and an index table made for it keep the texts.
        EXPECT_EQ(Rows(*t1->CopySortedOnAllFields(nullptr)), rows);
        ASSERT_TRUE(t1->AddExternalIndex(u"ByA", {u"a"}));
        t1->SetIndex(u"ByA");
        TkrSqlTableProxy* index = t1->ExternalIndexTable();
        ASSERT_NE(index, nullptr);
        std::vector<std::string> keys;
        for (bool more = index->First(); more; more = index->Next())
            keys.push_back(os::Utf16ToUtf8(index->FieldNC(0)->GetValue().AsString()));
        EXPECT_EQ(keys, (std::vector<std::string>{"\xC3\xA7\xC4\x9F", "\xC4\x9F\xC4\xB1\xC5\x9F",
                                                  "\xC5\x9Fi\xC4\x9F"}));
    }
    EXPECT_EQ(RunRows(u"SELECT k FROM t1 WHERE a = '\u015fi\u011f'"), (std::vector<std::string>{"1"}));
    EXPECT_EQ(RunRows(u"SELECT k FROM t1 WHERE a LIKE '%\u011f%' ORDER BY k"),
              (std::vector<std::string>{"1", "2", "3"}));
    {
        // The view of a live result over the table.
        auto t1 = Open(u"t1");
        os::StringList columns;
        columns.Add(u"k");
        columns.Add(u"a");
        t1->SetMappingCursor(nullptr, u"", columns);
        ASSERT_NE(t1->LiveCursorMappingHandler(), nullptr);
        EXPECT_EQ(Rows(*t1->LiveCursorMappingHandler()->ExternalCursorProxy),
                  (std::vector<std::string>{"1,\xC5\x9Fi\xC4\x9F", "2,\xC4\x9F\xC4\xB1\xC5\x9F",
                                            "3,\xC3\xA7\xC4\x9F"}));
    }
    // A table made from the query, and results made through copies.
    Run(u"CREATE TABLE t2 AS (SELECT k, a, r, c FROM t1) WITH DATA");
    EXPECT_EQ(RunRows(u"SELECT k, a, r, c FROM t2 ORDER BY k"), rows);
    EXPECT_EQ(RunRows(u"SELECT DISTINCT k, a, r, c FROM t1 ORDER BY k"), rows);
    EXPECT_EQ(RunRows(u"SELECT k, a, r, c FROM t1 UNION SELECT k, a, r, c FROM t2 ORDER BY 1"), rows);
}

// SUM, AVG and ABS over a number column of each stored type read the stored numbers: they answer as over
// an expression of the column, NULLs left out, and an Int64 sum overflows alike.
TEST_F(FunctionColumnsTest, AggregatesOfColumnsAnswerAsOfExpressions) {
    Create(u"n", {{u"k", krtInt32},
                  {u"b", krtByte},
                  {u"i8", krtInt8},
                  {u"w", krtWord16},
                  {u"i16", krtInt16},
                  {u"i32", krtInt32},
                  {u"i64", krtInt64},
                  {u"sg", krtSingle},
                  {u"db", krtDouble}});
    auto n = Open(u"n");
    const Variant null = Variant::Null();
    Insert(*n, {Variant(1), null, null, null, null, null, null, null, null});
    for (const char16_t* call : {u"SUM", u"AVG"}) {
        SCOPED_TRACE(os::Utf16ToUtf8(call));
        EXPECT_EQ(RunRows(u"SELECT " + std::u16string(call) + u"(i32), " + call + u"(db) FROM n"),
                  (std::vector<std::string>{"<null>,<null>"}));
    }
    Insert(*n, {Variant(2), Variant(200), Variant(-100), Variant(60000), Variant(-30000), Variant(2147483647),
                Variant::FromInt64(INT64_MAX - 5), Variant(-2.5f), Variant(1e300)});
    Insert(*n, {Variant(3), Variant(55), Variant(-28), Variant(5535), Variant(-2768), Variant(2147483647),
                Variant::FromInt64(2), Variant(0.125f), Variant(-0.5)});
    n.reset();
    const std::u16string columns[] = {u"b", u"i8", u"w", u"i16", u"i32", u"i64", u"sg", u"db"};
    for (const std::u16string& c : columns) {
        SCOPED_TRACE(os::Utf16ToUtf8(c));
        for (const std::u16string call : {u"SUM", u"AVG"}) {
            const auto select = [&](const std::u16string& aArgument) {
                return u"SELECT " + call + u"(" + aArgument + u"), COUNT(" + aArgument + u") FROM n";
            };
            EXPECT_EQ(RunRows(select(c)), RunRows(select(c + u" + 0")));
        }
        // A call over the column reads its stored number too.
        EXPECT_EQ(RunRows(u"SELECT k, ABS(" + c + u") FROM n ORDER BY k"),
                  RunRows(u"SELECT k, ABS(" + c + u" + 0) FROM n ORDER BY k"));
    }
    EXPECT_EQ(RunRows(u"SELECT SUM(i32), AVG(i16), SUM(sg), AVG(db) FROM n"),
              (std::vector<std::string>{"4294967294,-16384,-2.375,5E299"}));
    // Past INT64_MAX: the sum of integers raises, on both paths.
    Run(u"INSERT INTO n (k, i64) VALUES (4, 4)");
    EXPECT_NE(Error(u"SELECT SUM(i64) FROM n"), "");
    EXPECT_EQ(Error(u"SELECT SUM(i64) FROM n"), Error(u"SELECT SUM(i64 + 0) FROM n"));
}

// The shortcut's errors and the kinds it reads are those of the value path.
TEST_F(FunctionColumnsTest, ColumnArgumentsFailAsExpressionsOfThem) {
    Create(u"g", {{u"k", krtInt32}, {u"l", krtInt64}, {u"r", krtSingle}});
    auto g = Open(u"g");
    Insert(*g, {Variant(1), Variant::FromInt64(INT64_MIN + 1), Variant(-2.5f)});
    Insert(*g, {Variant(2), Variant::FromInt64(INT64_MIN), Variant(1.5f)});
    EXPECT_EQ(Error(u"SELECT ABS(l) FROM g"), Error(u"SELECT ABS(l + 0) FROM g"));
    EXPECT_NE(Error(u"SELECT ABS(l) FROM g"), "");
    EXPECT_EQ(RunRows(u"SELECT k, ABS(l) FROM g WHERE k = 1"),
              (std::vector<std::string>{"1,9223372036854775807"}));
    EXPECT_EQ(RunRows(u"SELECT k, ABS(r) FROM g ORDER BY k"),
              RunRows(u"SELECT k, ABS(r + 0) FROM g ORDER BY k"));
}

}  // namespace
}  // namespace kr
