// ORDER BY from SQL text: columns and numbers, directions and NULL placement, case and locale, order
// columns the selection does not deliver, the order an index delivers, the errors, and the stored and
// text forms of a query with GROUP BY, HAVING and ORDER BY.
#include "engine/sql/query/sql_order_by.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <optional>

#include "engine/dictionary/native_bytes.h"
#include "engine/sql/expr/conditions.h"
#include "engine/sql/query/select_test_support.h"
#include "engine/sql/tree/psm_stream.h"
#include "engine/storage/deadline.h"
#include "platform/stream.h"

namespace kr {
namespace {

using os::Variant;
using namespace kr::test_sql;
using namespace kr::test_select;

// o(n INT, s VARCHAR(8)) with a NULL in each column.
class OrderByTest : public SelectTest {
  protected:
    void FillO() {
        Create(u"o", {{u"n", krtInt32}, {u"s", krtNullString, 8}});
        auto o = Open(u"o");
        const Variant null = Variant::Null();
        for (auto [n, s] : std::vector<std::pair<Variant, Variant>>{{Variant(3), Variant(u"b")},
                                                                    {null, Variant(u"C")},
                                                                    {Variant(1), Variant(u"a")},
                                                                    {Variant(2), null},
                                                                    {Variant(4), Variant(u"B")}})
            Insert(*o, {n, s});
    }
    // The visible columns of the rows of aText.
    std::vector<std::string> Visible(std::u16string_view aText) {
        auto result = Run(aText);
        std::vector<std::string> rows;
        for (bool more = result->First(); more; more = result->Next()) {
            std::string row;
            for (int32_t i = 0, shown = 0; i < result->FieldCount(); ++i) {
                if (result->FieldC(i)->IsHidden()) continue;
                const Variant value = result->FieldC(i)->GetValue();
                row += (shown++ > 0 ? "," : "") +
                       (value.IsEmptyOrNull() ? std::string("<null>") : os::Utf16ToUtf8(value.AsString()));
            }
            rows.push_back(row);
        }
        return rows;
    }
    // The plan lines of aText run with logging.
    std::vector<std::u16string> Logged(std::u16string_view aText) {
        Compiled = krCompileSql(aText);
        Compiled->Block().SetOwnerStatement(Statement, Proxy.get());
        Compiled->Block().SetDatabase(Proxy.get());
        Compiled->Block().SetLogging(true);
        (void)RunAgain();
        return Compiled->Block().LogList()->Lines();
    }
    static bool Contains(const std::vector<std::u16string>& aLines, std::u16string_view aText) {
        for (const std::u16string& line : aLines)
            if (line.find(aText) != std::u16string::npos) return true;
        return false;
    }
};

TEST_F(OrderByTest, OrdersByColumnsAndNumbers) {
    FillO();
    struct Case {
        std::u16string_view Text;
        std::vector<std::string> Rows;
    } cases[] = {
        {u"SELECT n FROM o ORDER BY n", {"<null>", "1", "2", "3", "4"}},
        {u"SELECT n FROM o ORDER BY n DESC", {"<null>", "4", "3", "2", "1"}},
        {u"SELECT n FROM o ORDER BY n NULLS LAST", {"1", "2", "3", "4", "<null>"}},
        {u"SELECT n FROM o ORDER BY n DESC NULLS LAST", {"4", "3", "2", "1", "<null>"}},
        {u"SELECT n FROM o ORDER BY n ASC NULLS FIRST", {"<null>", "1", "2", "3", "4"}},
        {u"SELECT n FROM o ORDER BY n DESC NULLS FIRST", {"<null>", "4", "3", "2", "1"}},
        {u"SELECT n FROM o ORDER BY n NO NULLS", {"1", "2", "3", "4"}},
        {u"SELECT n FROM o ORDER BY n NULLS ONLY", {"<null>"}},
        {u"SELECT s, n FROM o ORDER BY 1 IGNORE CASE DESC NULLS LAST, 2",
         {"C,<null>", "b,3", "B,4", "a,1", "<null>,2"}},
        // Case-sensitive by default: capitals first.
        {u"SELECT s FROM o WHERE s IS NOT NULL ORDER BY s", {"B", "C", "a", "b"}},
        // IGNORE CASE does nothing to a number.
        {u"SELECT n FROM o ORDER BY n IGNORE CASE DESC NULLS LAST", {"4", "3", "2", "1", "<null>"}},
        {u"SELECT o.n AS m FROM o ORDER BY o.n DESC NULLS LAST", {"4", "3", "2", "1", "<null>"}},
        {u"SELECT TOP 2, 2 n FROM o ORDER BY n NULLS LAST", {"2", "3"}},
        {u"SELECT DISTINCT n / 2 AS h FROM o ORDER BY h DESC NULLS LAST", {"2", "1", "0", "<null>"}},
    };
    for (const Case& c : cases) EXPECT_EQ(RunRows(c.Text), c.Rows) << os::Utf16ToUtf8(c.Text);
}

TEST_F(OrderByTest, AnOrderColumnTheSelectionLacksIsAHiddenColumn) {
    FillO();
    EXPECT_EQ(Visible(u"SELECT s FROM o ORDER BY n DESC NULLS LAST"),
              (std::vector<std::string>{"B", "b", "<null>", "a", "C"}));
    EXPECT_EQ(Visible(u"SELECT s FROM o x ORDER BY x.n NULLS LAST"),
              (std::vector<std::string>{"a", "<null>", "b", "B", "C"}));
    auto result = Run(u"SELECT s FROM o ORDER BY n");
    EXPECT_EQ(result->VisibleFieldCount(), 1);
}

TEST_F(OrderByTest, AnOrderColumnMatchesTheWholeNameAfterTheDot) {
    // "id" must not be taken for the column "T.IDX", which comes first and sorts the other way round.
    Create(u"p", {{u"id", krtInt32}, {u"idx", krtInt32}});
    auto p = Open(u"p");
    for (int i = 1; i <= 4; ++i) Insert(*p, {Variant(i), Variant(10 - i)});
    EXPECT_EQ(RunRows(u"SELECT idx AS \"T.IDX\", id FROM p ORDER BY id"),
              (std::vector<std::string>{"9,1", "8,2", "7,3", "6,4"}));
    EXPECT_EQ(RunRows(u"SELECT idx AS \"T.IDX\", id FROM p ORDER BY idx"),
              (std::vector<std::string>{"6,4", "7,3", "8,2", "9,1"}));
}

// Rows sorted in memory compare under each column's locale and type, in 8-bit and wide text alike: "\u00e7"
// comes after "c" in Turkish, though after "z" in its code; decimals and dates compare as values.
TEST_F(OrderByTest, RowsInMemoryOrderByTheColumnsLocaleAndType) {
    Run(u"CREATE TABLE l (t VARCHAR(4) COLLATE 'Turkish', w NVARCHAR(4) COLLATE 'Turkish', m DECIMAL(8, 2), "
        u"d DATE)");
    Run(u"INSERT INTO l VALUES ('d', 'd', 10.5, DATE '2020-03-01'), ('\u00e7', '\u00e7', -2.25, "
        u"DATE '1999-12-31'), ('z', 'z', 100, DATE '2020-02-29'), ('c', 'c', 3, DATE '2001-01-01')");
    const std::string cedilla = "\xC3\xA7";
    struct Case {
        std::u16string_view Text;
        std::vector<std::string> Rows;
    } cases[] = {
        {u"SELECT t FROM l ORDER BY t", {"c", cedilla, "d", "z"}},
        {u"SELECT w FROM l ORDER BY w DESC", {"z", "d", cedilla, "c"}},
        {u"SELECT DISTINCT w FROM l", {"c", cedilla, "d", "z"}},
        {u"SELECT t FROM l ORDER BY m", {cedilla, "c", "d", "z"}},
        {u"SELECT t FROM l ORDER BY d DESC", {"d", "z", "c", cedilla}},
    };
    for (const Case& c : cases) EXPECT_EQ(Visible(c.Text), c.Rows) << os::Utf16ToUtf8(c.Text);
}

TEST_F(OrderByTest, AnIndexDeliversTheOrderOrTheResultIsSorted) {
    FillO();
    Open(u"o")->AddIndex(u"ix_n", idAll, false, {TkrIndexFieldDef(0, false, false, 0, 0, nbTop)}, u"");
    const std::u16string_view sorting =
        u"No existing index that matched the ORDER BY clause was found - sorting results";
    std::vector<std::u16string> lines = Logged(u"SELECT n, s FROM o ORDER BY n");
    EXPECT_FALSE(Contains(lines, sorting));
    EXPECT_TRUE(Contains(lines, u"Match! :1: ix_n"));
    lines = Logged(u"SELECT n, s FROM o ORDER BY s");
    EXPECT_TRUE(Contains(lines, sorting));
    // NULLS LAST is not the index's NULL placement.
    EXPECT_TRUE(Contains(Logged(u"SELECT n FROM o ORDER BY n NULLS LAST"), sorting));
    // Read backwards the index has its NULLs last: that is the order of DESC NULLS LAST, while DESC
    // keeps NULLs first as a sorted result does.
    EXPECT_EQ(RunRows(u"SELECT n FROM o ORDER BY n DESC"),
              (std::vector<std::string>{"<null>", "4", "3", "2", "1"}));
    lines = Logged(u"SELECT n FROM o ORDER BY n DESC");
    EXPECT_TRUE(Contains(lines, u"Reverse match! :ix_n"));
    EXPECT_TRUE(Contains(lines, sorting));
    EXPECT_EQ(RunRows(u"SELECT n FROM o ORDER BY n DESC NULLS LAST"),
              (std::vector<std::string>{"4", "3", "2", "1", "<null>"}));
}

TEST_F(OrderByTest, AnExpressionOverAnIndexedColumnIsSortedByItsValue) {
    FillO();
    Open(u"o")->AddIndex(u"ix_n", idAll, false, {TkrIndexFieldDef(0, false, false, 0, 0, nbTop)}, u"");
    // The result column of -n is named n: the index on n must not give it its order.
    EXPECT_EQ(RunRows(u"SELECT -n FROM o WHERE n IS NOT NULL ORDER BY 1"),
              (std::vector<std::string>{"-4", "-3", "-2", "-1"}));
    EXPECT_EQ(RunRows(u"SELECT n + 0 FROM o WHERE n IS NOT NULL ORDER BY 1 DESC"),
              (std::vector<std::string>{"4", "3", "2", "1"}));
}

TEST_F(OrderByTest, Errors) {
    FillO();
    struct Case {
        std::u16string_view Text;
        std::string Message;
    } cases[] = {
        {u"SELECT n FROM o ORDER BY 0", "Column index in ORDER BY out of range: 0"},
        {u"SELECT n, s FROM o ORDER BY 3", "Column index in ORDER BY out of range: 3"},
        {u"SELECT n FROM o ORDER BY x", "Error in statement: Unknown column: x at line 1, pos 26"},
        {u"SELECT n FROM o ORDER BY s COLLATE 'NoSuchCollation'", "Unknown collation:NoSuchCollation"},
        // A hidden order column would make the rows distinct on it: a value of s once for every n.
        {u"SELECT DISTINCT s FROM o ORDER BY n",
         "For DISTINCT queries, ORDER BY can list only items present in the selection list"},
        {u"SELECT DISTINCT n FROM o x ORDER BY n, x.s",
         "For DISTINCT queries, ORDER BY can list only items present in the selection list"},
    };
    for (const Case& c : cases) EXPECT_EQ(Error(c.Text), c.Message) << os::Utf16ToUtf8(c.Text);
    // Order columns the selection delivers, by name, qualified name or number.
    EXPECT_EQ(RunRows(u"SELECT DISTINCT n / 2 AS h, o.n FROM o WHERE n > 1 ORDER BY o.n DESC, h"),
              (std::vector<std::string>{"2,4", "1,3", "1,2"}));
}

// m(n INT, k INT, w VARCHAR(aWidth), u INT, v VARCHAR(6)) with aRows rows: n in 0..49 with NULLs, k in
// 0..12 with NULLs, w a text of aWidth characters made of k (NULL with it), u a permutation of
// 0..aRows-1 and v the six digits of u. Sorting, DISTINCT and grouping keep rows in memory in blocks that
// are merged, and past their memory budget go back to the temporary table: both ways must give the rows
// computed here.
class ManyRowsTest : public OrderByTest {
  protected:
    struct Row {
        std::optional<int> N, K;
    };
    void FillM(int aRows, int32_t aWidth) {
        // The queries are about rows, not time: the session's and database's deadlines must not end a slow
        // (sanitized) run halfway.
        Session->SetTimeout(0);
        Db->SetTimeout(0);
        krSetThreadDeadline(0, true);
        Create(u"m", {{u"n", krtInt32},
                      {u"k", krtInt32},
                      {u"w", krtNullString, aWidth},
                      {u"u", krtInt32},
                      {u"v", krtNullString, 6}});
        auto m = Open(u"m");
        uint32_t seed = 12345;
        for (int i = 0; i < aRows; ++i) {
            seed = seed * 1103515245u + 12345u;
            Row row;
            if (i % 7 != 3) row.N = int((seed >> 16) % 50);
            if (i % 11 != 5) row.K = int((seed >> 8) % 13);
            const Variant n = row.N ? Variant(*row.N) : Variant::Null();
            const Variant k = row.K ? Variant(*row.K) : Variant::Null();
            const int u = int(int64_t(i) * 7919 % aRows);
            Insert(*m, {n, k, row.K ? Variant(Wide(*row.K, aWidth)) : Variant::Null(), Variant(u),
                        Variant(std::u16string(6 - os::IntToStr(u).size(), u'0') + os::IntToStr(u))});
            Data.push_back(row);
        }
    }
    static std::u16string Wide(int aK, int32_t aWidth) {
        const std::u16string digits = os::IntToStr(aK);
        return std::u16string(size_t(aWidth) - digits.size(), u'x') + digits;
    }
    static std::string Text(const std::optional<int>& aValue) {
        return aValue ? std::to_string(*aValue) : "<null>";
    }
    // The first aCount columns of the rows of aText; aRecordLen receives the result's record length.
    std::vector<std::string> FirstColumns(std::u16string_view aText, int32_t aCount, int32_t& aRecordLen) {
        auto result = Run(aText);
        aRecordLen = result->RecordLen();
        std::vector<std::string> rows;
        for (bool more = result->First(); more; more = result->Next()) {
            std::string row;
            for (int32_t i = 0; i < aCount; ++i) {
                const Variant value = result->FieldC(i)->GetValue();
                row += (i > 0 ? "," : "") +
                       (value.IsEmptyOrNull() ? std::string("<null>") : os::Utf16ToUtf8(value.AsString()));
            }
            rows.push_back(row);
        }
        return rows;
    }
    // Checks the three queries; aSpills: the rows of each take more than the memory budget.
    void CheckQueries(bool aSpills) {
        // NULLs last for n (DESC), first for k.
        std::vector<Row> sorted = Data;
        const auto nullsFirstLess = [](const std::optional<int>& a, const std::optional<int>& b) {
            return a != b && (!a || (b && *a < *b));
        };
        std::sort(sorted.begin(), sorted.end(), [&](const Row& a, const Row& b) {
            if (a.N != b.N) return a.N && (!b.N || *a.N > *b.N);
            return nullsFirstLess(a.K, b.K);
        });
        std::vector<std::string> ordered;
        for (const Row& row : sorted) ordered.push_back(Text(row.N) + "," + Text(row.K));
        std::map<std::optional<int>, std::pair<int64_t, int64_t>, decltype(nullsFirstLess)> groups(
            nullsFirstLess);
        for (const Row& row : Data) {
            auto& [count, sum] = groups[row.K];
            ++count;
            sum += row.N.value_or(0);
        }
        // Nearly unique keys: a number is sorted by its word, a text takes the merge of sorted blocks.
        std::vector<std::string> unique;
        for (size_t u = Data.size(); u-- > 0;) unique.push_back(std::to_string(u));
        std::vector<std::string> distinct, grouped;
        for (const auto& [k, counts] : groups) {
            distinct.push_back(Text(k));
            grouped.push_back(Text(k) + "," + std::to_string(counts.first) + "," +
                              std::to_string(counts.second));
        }
        struct Case {
            std::u16string_view Text;
            int32_t Columns;
            const std::vector<std::string>& Rows;
        } cases[] = {
            {u"SELECT n, k FROM m ORDER BY n DESC NULLS LAST, k, w", 2, ordered},
            {u"SELECT u, w FROM m ORDER BY u DESC", 1, unique},
            {u"SELECT u, w FROM m ORDER BY v DESC", 1, unique},
            {u"SELECT DISTINCT k, w FROM m", 1, distinct},
            {u"SELECT DISTINCT k, w FROM m ORDER BY k DESC, w", 1,
             std::vector<std::string>(distinct.rbegin(), distinct.rend() - 1)},
            {u"SELECT k, COUNT(*), SUM(n), w FROM m GROUP BY k, w", 3, grouped},
        };
        for (const Case& c : cases) {
            int32_t recordLen = 0;
            std::vector<std::string> rows = FirstColumns(c.Text, c.Columns, recordLen);
            // DESC puts the NULL group first.
            if (c.Text.find(u"DESC, w") != std::u16string_view::npos) {
                ASSERT_FALSE(rows.empty());
                EXPECT_EQ(rows.front(), "<null>");
                rows.erase(rows.begin());
            }
            EXPECT_EQ(rows, c.Rows) << os::Utf16ToUtf8(c.Text);
            const size_t bytes = Data.size() * size_t(recordLen);
            if (c.Text.find(u"DISTINCT") == std::u16string_view::npos) {
                EXPECT_EQ(bytes > krSqlRowImageBudget, aSpills) << os::Utf16ToUtf8(c.Text);
            }
        }
    }
    std::vector<Row> Data;
};

TEST_F(ManyRowsTest, RowsSortedInMergedBlocksInMemory) {
    FillM(60000, 4);
    CheckQueries(false);
}

TEST_F(ManyRowsTest, RowsPastTheMemoryBudgetGoToTheTemporaryTable) {
    FillM(9000, 8000);
    CheckQueries(true);
}

// Nearly unique numeric keys are sorted in memory through a word per row that must order as the key
// engine does: signed and unsigned integers of every width, floats with -0, infinities and NaN, both
// directions, NULLs at either end, and a second key field deciding among equal values.
TEST_F(ManyRowsTest, NumericKeysSortInTheKeyEnginesOrder) {
    Session->SetTimeout(0);
    Db->SetTimeout(0);
    krSetThreadDeadline(0, true);
    // Each column's values from r in -4000..3999 (about 8,000 values in the widest types, so that most keys
    // are unique but some repeat); floats get -0, infinities and NaNs besides, timestamps are milliseconds
    // (finite and not 0, or they are not read).
    struct TColumn {
        std::u16string Name;
        TkrFieldType Type;
        double (*Value)(int64_t r);
    };
    const std::vector<TColumn> columns{
        {u"i8", krtInt8, [](int64_t r) { return double(r % 128); }},
        {u"i16", krtInt16, [](int64_t r) { return double(r); }},
        {u"i32", krtInt32, [](int64_t r) { return double(r * 300007); }},
        {u"i64", krtInt64, [](int64_t r) { return double(r * 1000000007LL); }},
        {u"u8", krtByte, [](int64_t r) { return double((r + 4000) % 256); }},
        {u"u16", krtWord16, [](int64_t r) { return double((r + 4000) * 8); }},
        {u"u32", krtWord32, [](int64_t r) { return double((r + 4000) * 500000LL); }},
        {u"f", krtSingle, [](int64_t r) { return double(r) / 4; }},
        {u"d", krtDouble, [](int64_t r) { return double(r) / 4; }},
        {u"ts", krtDateTime, [](int64_t r) { return 63e12 + double(r) * 250; }}};
    std::vector<Column> defs{{u"id", krtInt32}};
    for (const TColumn& column : columns) defs.push_back({column.Name, column.Type});
    Create(u"w", defs);
    auto w = Open(u"w");
    // Values as doubles (every one exact); nullopt for NULL.
    constexpr int kRows = 12000;
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double specials[] = {-0.0, 0.0, inf, -inf, nan, -nan};
    std::vector<std::vector<std::optional<double>>> values(columns.size());
    uint32_t seed = 99;
    for (int id = 0; id < kRows; ++id) {
        w->NullRecord();
        w->FieldC(0)->SetValue(Variant(id));
        for (size_t c = 0; c < columns.size(); ++c) {
            seed = seed * 1103515245u + 12345u;
            const TkrFieldType type = columns[c].Type;
            std::optional<double> value;
            if ((seed >> 4) % 23 != 0) value = columns[c].Value(int64_t((seed >> 8) % 8000) - 4000);
            if (value && (type == krtSingle || type == krtDouble) && (seed >> 20) % 97 == 0)
                value = specials[(seed >> 12) % 6];
            values[c].push_back(value);
            if (!value) continue;
            // The bytes go in as they are: NaN and -0 are not refused or changed on the way.
            uint8_t bytes[8];
            const double v = *value;
            if (type == krtInt8 || type == krtByte)
                bytes[0] = type == krtInt8 ? uint8_t(int8_t(v)) : uint8_t(v);
            else if (type == krtInt16 || type == krtWord16)
                krStoreLE<uint16_t>(bytes, type == krtInt16 ? uint16_t(int16_t(v)) : uint16_t(v));
            else if (type == krtInt32 || type == krtWord32)
                krStoreLE<uint32_t>(bytes, type == krtInt32 ? uint32_t(int32_t(v)) : uint32_t(v));
            else if (type == krtInt64)
                krStoreLE<int64_t>(bytes, int64_t(v));
            else if (type == krtSingle)
                krStoreLE<float>(bytes, float(v));
            else
                krStoreLE<double>(bytes, v);
            w->FieldsDescriptor().SetRecordField(int32_t(c + 1), w->RecordBuffer(), bytes);
        }
        ASSERT_EQ(w->Cursor()->sbcRecordInsert(krltNoLock, krAllInsertOptions, w->RecordBuffer()), 0u);
    }
    // The key engine's order of values: -inf < numbers < +inf < NaN, NaNs alike, -0 alike +0.
    const auto valueOrder = [](double a, double b) {
        if (std::isnan(a) || std::isnan(b)) return std::isnan(a) - std::isnan(b);
        return (a > b) - (a < b);
    };
    for (size_t c = 0; c < columns.size(); ++c)
        for (const char16_t* form : {u"", u" DESC", u" NULLS LAST", u" DESC NULLS LAST"}) {
            const std::u16string_view options(form);
            const bool desc = options.find(u"DESC") != std::u16string_view::npos;
            const bool nullsLast = options.find(u"LAST") != std::u16string_view::npos;
            const std::vector<std::optional<double>>& column = values[c];
            // <0, 0, >0 as row a comes before, with or after row b on the column alone.
            const auto order = [&](int a, int b) {
                if (!column[a] || !column[b])
                    return column[a] || column[b] ? (!column[a] == nullsLast ? 1 : -1) : 0;
                const int r = valueOrder(*column[a], *column[b]);
                return desc ? -r : r;
            };
            std::vector<int> expected(kRows);
            for (int id = 0; id < kRows; ++id) expected[id] = id;
            std::sort(expected.begin(), expected.end(), [&](int a, int b) {
                const int r = order(a, b);
                return r != 0 ? r < 0 : a < b;
            });
            const std::u16string name = columns[c].Name;
            int32_t recordLen = 0;
            // With the id after it, the order is exact.
            std::vector<std::string> rows =
                FirstColumns(u"SELECT id FROM w ORDER BY " + name + form + u", id", 1, recordLen);
            std::vector<std::string> wanted;
            for (int id : expected) wanted.push_back(std::to_string(id));
            EXPECT_EQ(rows, wanted) << os::Utf16ToUtf8(name + form);
            // Alone, rows of equal values come in any order among themselves.
            rows = FirstColumns(u"SELECT id FROM w ORDER BY " + name + form, 1, recordLen);
            ASSERT_EQ(rows.size(), size_t(kRows));
            for (size_t i = 1; i < rows.size(); ++i)
                ASSERT_LE(order(std::stoi(rows[i - 1]), std::stoi(rows[i])), 0)
                    << os::Utf16ToUtf8(name + form) << " at row " << i;
        }
}

TEST_F(OrderByTest, AGroupedOrderedQueryStoresAndPrintsItsClauses) {
    FillO();
    const std::u16string text =
        u"SELECT s, COUNT(*) AS c FROM o WHERE n > 0 GROUP BY s HAVING COUNT(*) > 0 "
        u"ORDER BY s LOCALE 1033 IGNORE NONSPACE DESC NULLS LAST, 2";
    const std::vector<std::string> rows = RunRows(text);
    EXPECT_EQ(rows, (std::vector<std::string>{"B,1", "b,1", "a,1", "<null>,1"}));
    auto& select = static_cast<TkrSqlSELECT&>(*Compiled->Block().Statement(0));
    EXPECT_EQ(os::Utf16ToUtf8(select.ToString()),
              "SELECT s, COUNT(*) AS c FROM o WHERE o.n > 0 GROUP BY s HAVING COUNT(*) > 0 ORDER BY s DESC "
              "LOCALE 1033 IGNORE NON-SPACE NULLS LAST,  2");
    os::BytesStream stream;
    TkrSqlPSMWriter writer(stream);
    writer.WriteNode(select);
    os::BytesStream input(stream.Bytes().data(), stream.Bytes().size());
    TkrSqlPSMReader reader(input);
    std::unique_ptr<TkrSqlNode> loaded = reader.ReadNode(&Compiled->Block());
    ASSERT_TRUE(loaded->Is<TkrSqlSELECT>());
    EXPECT_TRUE(loaded->Equals(select));
    EXPECT_EQ(loaded->ToString(), select.ToString());
    auto copy = CloneNodeAs(static_cast<TkrSqlSELECT&>(*loaded), &Compiled->Block());
    EXPECT_TRUE(copy->Equals(select));
}

}  // namespace
}  // namespace kr

namespace kr {
namespace {

TEST(OrderByColumnsTest, AQueryRefersToItsGroupOrderAndHavingColumns) {
    std::unique_ptr<TkrSqlCompiledText> compiled =
        krCompileSql(u"SELECT a FROM t GROUP BY t.b HAVING MAX(h) > 1 ORDER BY c DESC, 1");
    auto& select = static_cast<TkrSqlSELECT&>(*compiled->Block().Statement(0));
    for (const char16_t* column : {u"a", u"b", u"h", u"c"}) EXPECT_TRUE(select.RefersTo2(u"t", column));
    EXPECT_FALSE(select.RefersTo2(u"t", u"d"));
    EXPECT_FALSE(select.RefersTo2(u"x", u"b"));
}

}  // namespace
}  // namespace kr
