// UNION and EXCEPT from SQL text: duplicates, ALL, NULLs, the column checks, the text and stream forms,
// a failing operation inside an explicit transaction, and parenthesised query terms as operands.
#include "engine/sql/query/sql_set_operations.h"

#include <gtest/gtest.h>

#include "engine/sql/proxy/sql_database_proxy.h"
#include "engine/sql/query/select_test_support.h"
#include "engine/sql/tree/psm_stream.h"

namespace kr {
namespace {

using os::Variant;
using namespace kr::test_sql;
using namespace kr::test_select;

using Texts = std::vector<std::string>;

// p: x = 1, 1, 2, NULL; q: x = 1, 3, NULL, 2 (the last with s = "b"); m: a memo column.
class SetOperationTest : public SelectTest {
  protected:
    SetOperationTest() {
        for (const char16_t* name : {u"p", u"q"}) Create(name, {{u"x", krtInt32}, {u"s", krtNullString, 4}});
        auto p = Open(u"p");
        for (int x : {1, 1, 2}) Insert(*p, {Variant(x), Variant(u"a")});
        Insert(*p, {Variant::Null(), Variant::Null()});
        auto q = Open(u"q");
        for (int x : {1, 3}) Insert(*q, {Variant(x), Variant(u"a")});
        Insert(*q, {Variant::Null(), Variant::Null()});
        Insert(*q, {Variant(2), Variant(u"b")});
        Create(u"m", {{u"a", krtInt32}, {u"memo", krtBlobMemo}});
        auto m = Open(u"m");
        Insert(*m, {Variant(1), Variant(u"long text")});
    }
};

TEST_F(SetOperationTest, UnionRemovesEveryDuplicateSoFarAndUnionAllKeepsThem) {
    struct Case {
        std::u16string_view Text;
        Texts Rows;
    } cases[] = {
        {u"SELECT x FROM p WHERE x = 1 UNION SELECT x FROM q WHERE x = 1", {"1"}},
        {u"SELECT x FROM p WHERE x = 2 UNION ALL SELECT x FROM q WHERE x = 2", {"2", "2"}},
        // The distinct UNION at the end also removes the duplicates that the UNION ALL brought.
        {u"SELECT x FROM p UNION ALL SELECT x FROM q UNION SELECT x FROM q WHERE x = 3",
         {"1", "2", "<null>", "3"}},
        // ... while a UNION ALL after it keeps the rows of its own term.
        {u"SELECT x FROM p UNION SELECT x FROM q WHERE x < 3 UNION ALL SELECT x FROM q WHERE x = 1",
         {"1", "2", "<null>", "1"}},
        {u"SELECT x, s FROM p UNION SELECT x, s FROM q", {"1,a", "2,a", "<null>,<null>", "3,a", "2,b"}},
        {u"SELECT x FROM p UNION DISTINCT SELECT x FROM q", {"1", "2", "<null>", "3"}},
        // INTERSECT binds tighter than UNION.
        {u"SELECT x FROM q WHERE x = 3 UNION SELECT x FROM p INTERSECT SELECT x FROM q WHERE x = 2",
         {"3", "2"}},
        // Numbers of different types are equal by value; the first operand names the column.
        {u"SELECT x AS n FROM p WHERE x = 2 UNION SELECT x * 1.0 FROM q WHERE x = 2", {"2"}},
    };
    for (const Case& c : cases) EXPECT_EQ(RunRows(c.Text), c.Rows) << os::Utf16ToUtf8(c.Text);
    EXPECT_EQ(RunRows(u"SELECT 'oak' FROM p WHERE x = 2 UNION SELECT 'oak  ' FROM q WHERE x = 3").size(), 1u)
        << "trailing blanks tell no two texts apart";
    auto result = Run(u"SELECT x AS n, s FROM p UNION SELECT x, s FROM q");
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(Names(*result), (Texts{"n", "s"}));
}

TEST_F(SetOperationTest, ExceptKeepsDistinctRowsAndExceptAllTakesOneForEach) {
    Create(u"l", {{u"v", krtInt32}});
    auto l = Open(u"l");
    for (int v : {2, 2, 1, 1, 3}) Insert(*l, {Variant(v)});
    struct Case {
        std::u16string_view Text;
        Texts Rows;
    } cases[] = {
        // 2, 2 EXCEPT 1 gives 2 once.
        {u"SELECT v FROM l WHERE v = 2 EXCEPT SELECT x FROM p WHERE x = 1", {"2"}},
        {u"SELECT v FROM l WHERE v < 3 EXCEPT SELECT x FROM p WHERE x = 1", {"2"}},
        {u"SELECT v FROM l WHERE v < 3 EXCEPT ALL SELECT x FROM q WHERE x = 1", {"2", "2", "1"}},
        {u"SELECT v FROM l EXCEPT ALL SELECT x FROM p", {"2", "3"}},
        // NULL matches NULL.
        {u"SELECT x FROM p EXCEPT SELECT x FROM q WHERE x IS NULL", {"1", "2"}},
        {u"SELECT x FROM p WHERE x IS NULL EXCEPT SELECT x FROM q", {}},
        {u"SELECT x, s FROM p EXCEPT SELECT x, s FROM q", {"2,a"}},
        // Left to right: (p UNION q) EXCEPT q.
        {u"SELECT x FROM p UNION SELECT x FROM q EXCEPT SELECT x FROM q WHERE x > 1", {"1", "<null>"}},
        {u"SELECT x FROM p EXCEPT SELECT x FROM q WHERE x = 1 UNION SELECT x FROM q WHERE x = 1",
         {"2", "<null>", "1"}},
    };
    for (const Case& c : cases) EXPECT_EQ(RunRows(c.Text), c.Rows) << os::Utf16ToUtf8(c.Text);
}

TEST_F(SetOperationTest, OperandsHandedOverAsMadeOrReadFromTheirTableGiveTheSameRows) {
    // A plain SELECT hands its rows over as it makes them; DISTINCT, TOP, GROUP BY, a join and a large
    // object are read from their result tables.
    Create(u"w", {{u"i", krtInt32}, {u"t", krtNullString, 4}});
    auto w = Open(u"w");
    Insert(*w, {Variant(2), Variant(u"a")});
    struct Case {
        std::u16string_view Text;
        Texts Rows;
    } cases[] = {
        {u"SELECT x FROM p UNION ALL SELECT x FROM q", {"1", "1", "2", "<null>", "1", "3", "<null>", "2"}},
        {u"SELECT DISTINCT x FROM p UNION ALL SELECT x FROM q WHERE x > 1", {"<null>", "1", "2", "3", "2"}},
        {u"SELECT x FROM q EXCEPT ALL SELECT DISTINCT x FROM p", {"3"}},
        {u"SELECT TOP 2 x FROM p UNION ALL SELECT x FROM q WHERE x = 3", {"1", "1", "3"}},
        {u"SELECT x FROM q INTERSECT SELECT x FROM p GROUP BY x", {"1", "<null>", "2"}},
        {u"SELECT p.x FROM p JOIN q ON q.x = p.x EXCEPT SELECT x FROM q WHERE x = 1", {"2"}},
        {u"SELECT memo FROM m UNION ALL SELECT memo FROM m", {"long text", "long text"}},
        {u"SELECT x FROM p WHERE 1 = 0 UNION ALL SELECT x FROM q WHERE x = 3", {"3"}},
        {u"SELECT x FROM p INTERSECT ALL SELECT x FROM p WHERE x = 1", {"1", "1"}},
        {u"SELECT x FROM p INTERSECT SELECT x FROM q", {"1", "2", "<null>"}},
        {u"SELECT i, t FROM w EXCEPT SELECT x, s FROM q", {"2,a"}},
    };
    for (const Case& c : cases) EXPECT_EQ(RunRows(c.Text), c.Rows) << os::Utf16ToUtf8(c.Text);
}

TEST_F(SetOperationTest, IntegerColumnsMatchAsStoredOnlyWhenTheirTypesAgree) {
    // Integer columns of one type are matched and written as their stored bytes; others by value.
    Create(u"n", {{u"a", krtInt16}, {u"b", krtInt32}, {u"c", krtInt64}});
    auto n = Open(u"n");
    for (int v : {0, -1, 7}) Insert(*n, {Variant(v), Variant(v), Variant(int64_t(v))});
    Insert(*n, {Variant::Null(), Variant::Null(), Variant::Null()});
    Insert(*n, {Variant(5), Variant(6), Variant(INT64_MIN)});
    Insert(*n, {Variant(6), Variant(5), Variant(INT64_MAX)});
    struct Case {
        std::u16string_view Text;
        Texts Rows;
    } cases[] = {
        // NULL matches NULL and nothing else, 0 included.
        {u"SELECT b FROM n EXCEPT SELECT b FROM n WHERE b IS NULL", {"0", "-1", "7", "6", "5"}},
        {u"SELECT b FROM n WHERE b < 1 INTERSECT SELECT b FROM n WHERE b = 0 OR b IS NULL", {"0"}},
        {u"SELECT c FROM n WHERE c > 7 OR c < -1 UNION SELECT c FROM n WHERE c < -1",
         {"-9223372036854775808", "9223372036854775807"}},
        {u"SELECT b, c FROM n WHERE b > 0 EXCEPT SELECT b, c FROM n WHERE b = 7 UNION SELECT b, c FROM n "
         u"WHERE b = 6",
         {"6,-9223372036854775808", "5,9223372036854775807"}},
        // Widths that differ match by value.
        {u"SELECT a FROM n UNION SELECT b FROM n", {"0", "-1", "7", "<null>", "5", "6"}},
        {u"SELECT b FROM n EXCEPT SELECT c FROM n", {"6", "5"}},
        {u"SELECT a, b FROM n INTERSECT SELECT b, a FROM n",
         {"0,0", "-1,-1", "7,7", "<null>,<null>", "5,6", "6,5"}},
        {u"SELECT a FROM n WHERE a = 5 INTERSECT SELECT c FROM n", {}},
        // Stored rows against rows of values.
        {u"SELECT b FROM n EXCEPT SELECT b * 1.0 FROM n WHERE b > 0", {"0", "-1", "<null>"}},
        {u"SELECT b * 1 FROM n WHERE b = 7 UNION ALL SELECT x FROM p WHERE x = 1", {"7", "1", "1"}},
    };
    for (const Case& c : cases) EXPECT_EQ(RunRows(c.Text), c.Rows) << os::Utf16ToUtf8(c.Text);
}

TEST_F(SetOperationTest, RowsOfUpToSevenStoredBytesMatchOnEveryByte) {
    // An Int8 and an Int32 column fill the seven bytes of a one-word key; rows that differ only in the
    // top byte of the last column, or only in which column is NULL, stay apart.
    Create(u"k", {{u"a", krtInt8}, {u"b", krtInt32}});
    auto k = Open(u"k");
    const Variant top(int32_t{0x7F000000}), negative(int32_t{-16777216});
    for (const std::pair<Variant, Variant>& row :
         std::vector<std::pair<Variant, Variant>>{{Variant(1), Variant(0)},
                                                  {Variant(1), top},
                                                  {Variant(1), top},
                                                  {Variant(-1), negative},
                                                  {Variant::Null(), Variant(0)},
                                                  {Variant(0), Variant::Null()}})
        Insert(*k, {row.first, row.second});
    struct Case {
        std::u16string_view Text;
        Texts Rows;
    } cases[] = {
        {u"SELECT a, b FROM k UNION SELECT a, b FROM k",
         {"1,0", "1,2130706432", "-1,-16777216", "<null>,0", "0,<null>"}},
        {u"SELECT a, b FROM k INTERSECT ALL SELECT a, b FROM k WHERE b > 0",
         {"1,2130706432", "1,2130706432"}},
        {u"SELECT a, b FROM k INTERSECT ALL SELECT a, b FROM k WHERE a = 1",
         {"1,0", "1,2130706432", "1,2130706432"}},
        {u"SELECT a, b FROM k EXCEPT ALL SELECT a, b FROM k WHERE b > 0 OR b IS NULL",
         {"1,0", "-1,-16777216", "<null>,0"}},
        {u"SELECT a, b FROM k EXCEPT ALL SELECT a, b FROM k WHERE b > 0 UNION ALL "
         u"SELECT a, b FROM k WHERE b > 0",
         {"1,0", "-1,-16777216", "<null>,0", "0,<null>", "1,2130706432", "1,2130706432"}},
        {u"SELECT a, b FROM k EXCEPT SELECT a, b FROM k WHERE a = 1",
         {"-1,-16777216", "<null>,0", "0,<null>"}},
    };
    for (const Case& c : cases) EXPECT_EQ(RunRows(c.Text), c.Rows) << os::Utf16ToUtf8(c.Text);
}

TEST_F(SetOperationTest, ManyRowsWithDuplicatesCountAsTheirValuesSay) {
    // l: 0 .. 999 three times; r: 500 .. 1,499 once. Integers and the same values as numbers of another
    // type go the two ways and agree.
    Create(u"l", {{u"v", krtInt32}});
    Create(u"r", {{u"v", krtInt32}});
    auto l = Open(u"l");
    for (int i = 0; i < 3000; ++i) Insert(*l, {Variant(i % 1000)});
    auto r = Open(u"r");
    for (int i = 500; i < 1500; ++i) Insert(*r, {Variant(i)});
    struct Case {
        std::u16string_view Operator;
        size_t Rows;
    } cases[] = {{u"UNION", 1500},      {u"UNION ALL", 4000}, {u"EXCEPT", 500},
                 {u"EXCEPT ALL", 2500}, {u"INTERSECT", 500},  {u"INTERSECT ALL", 500}};
    for (const Case& c : cases)
        for (std::u16string_view right : {u" SELECT v FROM r", u" SELECT v * 1.0 FROM r"}) {
            const std::u16string text =
                u"SELECT v FROM l " + std::u16string(c.Operator) + std::u16string(right);
            EXPECT_EQ(RunRows(text).size(), c.Rows) << os::Utf16ToUtf8(text);
        }
    EXPECT_EQ(RunRows(u"SELECT v FROM r EXCEPT ALL SELECT v FROM l").front(), "1000");
    // Rows kept as values past the first few thousand: an operand of 6,000, cut back within its last
    // thousands, to half and to none.
    const std::u16string twice = u"SELECT v * 1.0 FROM l UNION ALL SELECT v * 1.0 FROM l ";
    const struct {
        std::u16string_view Rest;
        size_t Rows;
    } values[] = {{u"", 6000},
                  {u"EXCEPT ALL SELECT v FROM r", 5500},
                  {u"EXCEPT ALL SELECT v FROM l", 3000},
                  {u"EXCEPT ALL SELECT v FROM l EXCEPT ALL SELECT v FROM l", 0},
                  {u"UNION SELECT v FROM r", 1500}};
    for (const auto& c : values) {
        const std::u16string text = twice + std::u16string(c.Rest);
        EXPECT_EQ(RunRows(text).size(), c.Rows) << os::Utf16ToUtf8(text);
    }
}

TEST_F(SetOperationTest, ColumnCountsTypesAndLargeObjectsAreChecked) {
    EXPECT_EQ(
        Error(u"SELECT x FROM p UNION SELECT x, s FROM q"),
        "Column number mismatch in UNION/EXCEPT/INTERCEPT statement:\"SELECT x FROM p UNION SELECT x, s "
        "FROM q\"");
    EXPECT_EQ(
        Error(u"SELECT x FROM p EXCEPT SELECT s FROM q").rfind("Union/except/intersect error: Types ", 0),
        0u);
    EXPECT_EQ(Error(u"SELECT a, memo AS c FROM m EXCEPT SELECT a, memo FROM m"),
              "All columns participating in an EXCEPT statement must be sortable (c)");
    EXPECT_EQ(RunRows(u"SELECT a, memo FROM m UNION SELECT a, memo FROM m"), (Texts{"1,long text"}));
}

// Texts of two code pages or locales meet in a wide column of the larger size, so that neither loses a
// character; texts that agree keep their column as it is. The rows then compare as wide texts.
TEST_F(SetOperationTest, TextsOfDifferentCodePagesMeetInAWideColumn) {
    Run(u"CREATE TABLE c (k INTEGER, tr VARCHAR(20) COLLATE 'Turkish', ru VARCHAR(10) COLLATE 'Russian', "
        u"tr2 VARCHAR(30) COLLATE 'Turkish', w NVARCHAR(12) COLLATE 'Turkish', wr NVARCHAR(25) COLLATE "
        u"'Russian', w2 NVARCHAR(5) COLLATE 'Turkish')");
    Run(u"INSERT INTO c VALUES (1, '\u015fi\u011f', '\u043c\u043e', 'x\u0130', '\u015f', '\u043c', 'i')");
    Run(u"INSERT INTO c VALUES (2, 'a', 'a', 'a', 'a', 'a', 'a')");
    const std::string tr = "\xC5\x9Fi\xC4\x9F", ru = "\xD0\xBC\xD0\xBE";
    const auto columnOf = [&](std::u16string_view aText) {
        auto result = Run(aText);
        const TkrSqlFieldProxy& field = *result->FieldC(0);
        const TkrLocaleDescriptor* locale = field.Descriptor()->LocaleDescriptor();
        return std::tuple{field.GetRealType(), field.GetSize(), locale ? locale->Locale() : 0u,
                          locale ? locale->StorageCodepage() : 0};
    };
    const auto [eightBit, trSize, turkish, turkishPage] = columnOf(u"SELECT tr FROM c");
    const auto [wide, wSize, wTurkish, wPage] = columnOf(u"SELECT w FROM c");
    ASSERT_NE(eightBit, wide);
    const auto mixed = std::tuple{wide, 0, 0u, uint16_t{0}};  // the size is the case's own
    struct Case {
        std::u16string_view Text;
        Texts Rows;
        std::tuple<TkrFieldType, int32_t, uint32_t, uint16_t> Column;
        int32_t Size;
    } cases[] = {
        {u"SELECT tr FROM c UNION SELECT ru FROM c", {tr, "a", ru}, mixed, 20},
        {u"SELECT ru FROM c UNION SELECT tr FROM c", {ru, "a", tr}, mixed, 20},
        {u"SELECT tr FROM c UNION ALL SELECT ru FROM c", {tr, "a", ru, "a"}, mixed, 20},
        {u"SELECT tr FROM c EXCEPT SELECT ru FROM c", {tr}, mixed, 20},
        {u"SELECT tr FROM c INTERSECT SELECT ru FROM c", {"a"}, mixed, 20},
        {u"SELECT UPPER(tr) FROM c UNION SELECT UPPER(ru) FROM c",
         {"\xC5\x9E\xC4\xB0\xC4\x9E", "A", "\xD0\x9C\xD0\x9E"},
         mixed,
         20},
        {u"SELECT tr FROM c WHERE k = 1 UNION SELECT ru FROM c INTERSECT SELECT tr2 FROM c",
         {tr, "a"},
         mixed,
         30},
        // One code page and locale: the column stays as it is, of the larger size.
        {u"SELECT tr FROM c UNION SELECT tr2 FROM c",
         {tr, "a", "x\xC4\xB0"},
         {eightBit, 30, turkish, turkishPage},
         30},
        {u"SELECT tr FROM c INTERSECT SELECT tr2 FROM c", {"a"}, {eightBit, 30, turkish, turkishPage}, 30},
        // A text of no locale of its own is in the default code page: it agrees with another such text only.
        {u"SELECT 'x' FROM c WHERE k = 2 UNION SELECT tr FROM c", {"x", tr, "a"}, mixed, 20},
        {u"SELECT s FROM p WHERE x = 2 UNION SELECT 'oak' FROM q WHERE x = 3",
         {"a", "oak"},
         {eightBit, 4, 0u, uint16_t{0}},
         4},
        // 8-bit with wide, and wide with wide.
        {u"SELECT tr FROM c UNION SELECT wr FROM c", {tr, "a", "\xD0\xBC"}, mixed, 25},
        {u"SELECT wr FROM c EXCEPT SELECT tr FROM c", {"\xD0\xBC"}, mixed, 25},
        {u"SELECT w FROM c UNION SELECT wr FROM c", {"\xC5\x9F", "a", "\xD0\xBC"}, mixed, 25},
        {u"SELECT w FROM c UNION SELECT w2 FROM c", {"\xC5\x9F", "a", "i"}, {wide, 12, wTurkish, wPage}, 12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(os::Utf16ToUtf8(c.Text));
        EXPECT_EQ(RunRows(c.Text), c.Rows);
        auto column = c.Column;
        std::get<1>(column) = c.Size;
        EXPECT_EQ(columnOf(c.Text), column);
    }
}

// The operation itself, run as the statement of a compiled text (the text's own block rolls an explicit
// transaction back on any error that reaches it, whichever statement raised it).
class SetOperationTransactionTest : public SetOperationTest {
  protected:
    std::string FailDirectly(std::u16string_view aText) {
        Compiled = krCompileSql(aText);
        Compiled->Block().SetOwnerStatement(Statement, Proxy.get());
        Compiled->Block().SetDatabase(Proxy.get());
        TkrSqlContext context(Proxy.get(), os::Now(), nullptr);
        return os::Utf16ToUtf8(RaisedMessage([&] {
            TkrAbstractCursor* cursor = nullptr;
            int32_t read = 0, affected = 0;
            Compiled->Block().Statement(0)->Execute(&context, false, cursor, read, affected);
            if (cursor != nullptr) cursor->Free();
        }));
    }
};

TEST_F(SetOperationTransactionTest, AFailureInsideAnExplicitTransactionLeavesItOpen) {
    Run(u"START TRANSACTION");
    ASSERT_TRUE(Proxy->ExplicitTransInProgress());
    {
        auto p = Open(u"p");
        Insert(*p, {Variant(7), Variant(u"new")});
    }
    EXPECT_EQ(FailDirectly(u"SELECT a, memo FROM m UNION SELECT a, memo FROM m EXCEPT SELECT a, memo FROM m"),
              "All columns participating in an EXCEPT statement must be sortable (memo)");
    EXPECT_TRUE(Proxy->ExplicitTransInProgress());
    EXPECT_TRUE(Proxy->InTransaction());
    EXPECT_EQ(RunRows(u"SELECT x FROM p WHERE x = 7 UNION SELECT x FROM q WHERE x = 3"), (Texts{"7", "3"}));
    Run(u"COMMIT");
    EXPECT_FALSE(Proxy->InTransaction());
    EXPECT_EQ(RunRows(u"SELECT s FROM p WHERE x = 7"), (Texts{"new"}));
    // Without an explicit transaction the operation's own one ends with it, either way.
    EXPECT_NE(FailDirectly(u"SELECT a, memo FROM m EXCEPT SELECT a, memo FROM m"), "(nothing raised)");
    EXPECT_FALSE(Proxy->InTransaction());
    EXPECT_EQ(RunRows(u"SELECT x FROM p WHERE x = 7 EXCEPT SELECT x FROM q"), (Texts{"7"}));
    EXPECT_FALSE(Proxy->InTransaction());
}

TEST_F(SetOperationTest, TheExpressionPrintsAndStoresEveryTerm) {
    Run(u"SELECT x FROM p EXCEPT ALL SELECT x FROM q WHERE x < 2 UNION SELECT x FROM p INTERSECT SELECT x "
        u"FROM q");
    TkrSqlNode& expression = *Compiled->Block().Statement(0);
    ASSERT_TRUE(expression.Is<TkrSqlTableExp>());
    EXPECT_EQ(
        os::Utf16ToUtf8(expression.ToString()),
        "SELECT x FROM p EXCEPT  ALL SELECT x FROM q WHERE q.x < 2 UNION SELECT x FROM p INTERSECT SELECT x "
        "FROM q");
    const std::unique_ptr<TkrSqlNode> loaded = StreamedCopy(expression, &Compiled->Block());
    EXPECT_TRUE(loaded->Equals(expression));
    EXPECT_EQ(loaded->ToString(), expression.ToString());
    std::unique_ptr<TkrSqlNode> copy = expression.Clone(&Compiled->Block());
    EXPECT_TRUE(copy->Equals(expression));
    // A derived table of a set operation.
    EXPECT_EQ(RunRows(u"SELECT d.x FROM (SELECT x FROM p UNION SELECT x FROM q) AS d WHERE d.x > 1"),
              (Texts{"2", "3"}));
}

// A query term in parentheses is an operand like a SELECT: of INTERSECT, UNION and EXCEPT, on either
// side, nested, and as a statement or a derived table of its own.
TEST_F(SetOperationTest, ParenthesisedTermsAreOperands) {
    struct Case {
        std::u16string_view Text;
        Texts Rows;
    } cases[] = {
        // q holds 1, 3, NULL, 2: the inner term gives 1 and 2, which p holds.
        {u"SELECT x FROM p INTERSECT (SELECT x FROM q INTERSECT SELECT x FROM p WHERE x < 3)", {"1", "2"}},
        {u"(SELECT x FROM p INTERSECT SELECT x FROM q WHERE x > 1) INTERSECT SELECT x FROM q", {"2"}},
        // The parentheses keep INTERSECT ALL's count from the outer INTERSECT.
        {u"(SELECT x FROM p INTERSECT ALL SELECT x FROM p) INTERSECT ALL SELECT x FROM p WHERE x = 1",
         {"1", "1"}},
        {u"SELECT x FROM p WHERE x = 1 INTERSECT ALL (SELECT x FROM p INTERSECT ALL SELECT x FROM p)",
         {"1", "1"}},
        {u"(SELECT x FROM p) UNION SELECT x FROM q WHERE x = 3", {"1", "2", "<null>", "3"}},
        {u"SELECT x FROM q WHERE x = 3 UNION (SELECT x FROM p INTERSECT SELECT x FROM q WHERE x = 2)",
         {"3", "2"}},
        {u"SELECT x FROM p EXCEPT (SELECT x FROM q WHERE x = 1)", {"2", "<null>"}},
        {u"((SELECT x, s FROM p WHERE x = 2))", {"2,a"}},
        {u"SELECT d.x FROM ((SELECT x FROM p) INTERSECT SELECT x FROM q WHERE x < 3) AS d", {"1", "2"}},
    };
    for (const Case& c : cases) EXPECT_EQ(RunRows(c.Text), c.Rows) << os::Utf16ToUtf8(c.Text);
    // The first operand names the columns, nested or not.
    auto result = Run(u"(SELECT x AS n FROM p) INTERSECT SELECT x FROM q");
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(Names(*result), (Texts{"n"}));
    EXPECT_EQ(Error(u"SELECT x FROM p INTERSECT (SELECT x, s FROM q)").rfind("Column number mismatch", 0),
              0u);
}

TEST_F(SetOperationTest, ParenthesisedTermsPrintStoreAndCopy) {
    Run(u"SELECT x FROM p INTERSECT ALL (SELECT x FROM q INTERSECT SELECT x FROM p)");
    auto& term = static_cast<TkrSqlNonJoinTableTerm&>(*Compiled->Block().Statement(0));
    ASSERT_TRUE(term.Is<TkrSqlNonJoinTableTerm>());
    ASSERT_EQ(term.SetPrimariesCount(), 1);
    TkrSqlNonJoinTablePrimary& nested = *term.SetPrimary(0);
    ASSERT_NE(nested.NonJoinTableExp(), nullptr);
    EXPECT_TRUE(nested.FAll);
    EXPECT_EQ(nested.SelectSt(), nullptr);
    EXPECT_EQ(os::Utf16ToUtf8(term.ToString()),
              "SELECT x FROM p INTERSECT ALL  (SELECT x FROM q INTERSECT SELECT x FROM p)");
    const std::unique_ptr<TkrSqlNode> loaded = StreamedCopy(term, &Compiled->Block());
    EXPECT_TRUE(loaded->Equals(term));
    EXPECT_EQ(loaded->ToString(), term.ToString());
    const std::unique_ptr<TkrSqlNode> copy = term.Clone(&Compiled->Block());
    EXPECT_TRUE(copy->Equals(term));
    // The operand's ALL belongs to it: a copy without it differs.
    static_cast<TkrSqlNonJoinTableTerm&>(*copy).SetPrimary(0)->FAll = false;
    EXPECT_FALSE(copy->Equals(term));
}

// Only a SELECT is a filter: a term whose first operand is a parenthesised term refuses to be one.
TEST_F(SetOperationTest, AParenthesisedTermIsNoFilter) {
    Run(u"(SELECT x FROM p) INTERSECT SELECT x FROM q");
    auto& term = static_cast<TkrSqlNonJoinTableTerm&>(*Compiled->Block().Statement(0));
    EXPECT_FALSE(term.WhereIsValidFilterStatement());
    EXPECT_EQ(os::Utf16ToUtf8(RaisedMessage([&] { term.EvaluateWhere(nullptr); })),
              "Only SELECT is allowed in SQL filter expressions");
    EXPECT_EQ(os::Utf16ToUtf8(RaisedMessage([&] { term.EvaluateFirst(nullptr); })),
              "Only SELECT is allowed in SQL filter expressions");
}

}  // namespace
}  // namespace kr
