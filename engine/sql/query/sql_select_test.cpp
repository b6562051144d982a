// SELECT from SQL text over tables of the fixture's database: the rows and columns of the result
// cursor, TOP, DISTINCT, joins, result column names, the binding errors and the execute reply.
#include "engine/sql/query/sql_select.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <optional>

#include "engine/dictionary/data_dictionary.h"
#include "engine/dictionary/field_descriptors.h"
#include "engine/server/root_table.h"
#include "engine/server/server_folder.h"
#include "engine/server/server_objects.h"
#include "engine/server/server_table_cursor.h"
#include "engine/sql/query/select_test_support.h"
#include "engine/sql/stmt/sql_statement.h"
#include "engine/sql/tree/psm_stream.h"
#include "platform/stream.h"

namespace kr {
namespace {

using os::Variant;
using namespace kr::test_sql;
using namespace kr::test_select;

std::vector<std::string> Numbers(int aFrom, int aTo) {
    std::vector<std::string> rows;
    for (int i = aFrom; i <= aTo; ++i) rows.push_back(std::to_string(i));
    return rows;
}

TEST_F(SelectTest, TopKeepsItsRowsFromTheStartValue) {
    FillT(60);
    struct Case {
        std::u16string_view Text;
        std::vector<std::string> Rows;
    } cases[] = {
        {u"SELECT TOP 5, 2 a FROM t WHERE a BETWEEN 2 AND 50", Numbers(3, 7)},
        {u"SELECT TOP 2, 3 a FROM t WHERE a <= 10", Numbers(3, 4)},
        {u"SELECT TOP 10 PERCENT a FROM t WHERE a <= 25", Numbers(1, 2)},
        {u"SELECT TOP 10 PERCENT, 3 a FROM t WHERE a <= 25", Numbers(3, 4)},
        {u"SELECT TOP 0 PERCENT a FROM t", {}},
        {u"SELECT TOP 0 a FROM t", {}},
        {u"SELECT TOP 3, 30 a FROM t WHERE a <= 25", {}},
        {u"SELECT TOP -1 a FROM t WHERE a <= 4", Numbers(1, 4)},
        {u"SELECT TOP 1 + 1 a FROM t", Numbers(1, 2)},
        {u"SELECT DISTINCT TOP 2, 2 b FROM t", {"1", "2"}},
    };
    for (const Case& c : cases) EXPECT_EQ(RunRows(c.Text), c.Rows) << os::Utf16ToUtf8(c.Text);
    EXPECT_EQ(Error(u"SELECT TOP -2 a FROM t"), "TOP must specify a value >= 0");
    EXPECT_EQ(Error(u"SELECT TOP 2, 0 a FROM t"), "The optional start value on TOP must be 1 or greater");
}

TEST_F(SelectTest, ConstantFalseWhereGivesAnEmptyTypedResultWithoutReading) {
    FillT(5);
    int32_t read = -1;
    auto result = Run(u"SELECT a, s, a * 2 AS d FROM t WHERE 1 = 0", &read);
    ASSERT_NE(result, nullptr);
    EXPECT_TRUE(Rows(*result).empty());
    EXPECT_EQ(read, 0);
    EXPECT_EQ(Names(*result), (std::vector<std::string>{"a", "s", "d"}));
    EXPECT_EQ(result->FieldC(0)->GetType(), krtInt32);
    EXPECT_EQ(result->FieldC(1)->GetType(), krtNullString);
    EXPECT_EQ(result->FieldC(1)->GetSize(), 4);
}

TEST_F(SelectTest, ResultColumnsAreNamedOnceEach) {
    FillT(2);
    FillU();
    struct Case {
        std::u16string_view Text;
        std::vector<std::string> Names;
    } cases[] = {
        {u"SELECT a AS n, b AS n FROM t", {"n", "n_2"}},
        {u"SELECT a, a, a FROM t", {"a", "a_2", "a_3"}},
        {u"SELECT *, a FROM t", {"a", "b", "s", "a_2"}},
        {u"SELECT u.*, x.b FROM t x, u", {"a", "c", "b"}},
        {u"SELECT * FROM t, u", {"a", "b", "s", "a_2", "c"}},
    };
    for (const Case& c : cases) {
        auto result = Run(c.Text);
        ASSERT_NE(result, nullptr);
        EXPECT_EQ(Names(*result), c.Names) << os::Utf16ToUtf8(c.Text);
    }
}

// A text literal is fixed-length text: a COALESCE of such texts alone is as long as its longest
// argument and padded; a column among its arguments, or a CASE, gives the value as it is.
TEST_F(SelectTest, ACoalesceOfTextLiteralsIsPaddedToTheLongest) {
    FillT(1);  // s = 's1'
    const std::pair<const char16_t*, const char*> cases[] = {
        {u"SELECT COALESCE('ab', 'abcd') FROM t", "ab  "},
        {u"SELECT COALESCE('ab', 'abcde', 'abc') FROM t", "ab   "},
        {u"SELECT COALESCE(s, 'abcd') FROM t", "s1"},
        {u"SELECT COALESCE('ab', s) FROM t", "ab"},
        {u"SELECT CASE WHEN a = 1 THEN 'ab' ELSE 'abcd' END FROM t", "ab"},
    };
    for (const auto& [text, value] : cases)
        EXPECT_EQ(RunRows(text), std::vector<std::string>{value}) << os::Utf16ToUtf8(text);
}

TEST_F(SelectTest, JoinsWhereAndDistinct) {
    FillT(6);
    FillU();
    EXPECT_EQ(RunRows(u"SELECT t.a, u.c FROM t, u WHERE t.a = u.a"),
              (std::vector<std::string>{"2,20", "4,40", "4,41"}));
    EXPECT_EQ(RunRows(u"SELECT x.a, y.a FROM t x, t y WHERE x.a = y.a + 5"),
              (std::vector<std::string>{"6,1"}));
    EXPECT_EQ(RunRows(u"SELECT DISTINCT b, s FROM t WHERE a > 1"),
              (std::vector<std::string>{"0,s0", "0,s1", "1,s0", "2,s0", "2,s1"}));
    EXPECT_EQ(RunRows(u"SELECT s, c FROM t, u WHERE b = c - 38"),
              (std::vector<std::string>{"s0,40", "s1,40"}))
        << "unqualified columns of two tables in one condition";
    EXPECT_EQ(RunRows(u"SELECT a + 100, c FROM u WHERE c > 20"),
              (std::vector<std::string>{"104,40", "104,41"}));
    EXPECT_EQ(RunRows(u"SELECT a FROM t WHERE a = 3 OR a = 5 OR b = 0"),
              (std::vector<std::string>{"3", "5", "6"}));
}

TEST_F(SelectTest, QualifiedColumnsFindTheirItemWhateverTheCaseAndScope) {
    FillT(6);
    FillU();
    // Labels of one length that differ only in the first or the last character, written in another case.
    EXPECT_EQ(RunRows(u"SELECT X1.a, x2.C, Y2.a FROM t x1, u X2, t y2 WHERE x1.A = X2.a AND y2.a = 1"),
              (std::vector<std::string>{"2,20,1", "4,40,1", "4,41,1"}));
    EXPECT_EQ(RunRows(u"SELECT T.a FROM u, t WHERE U.c = 20 AND t.A = u.a"), (std::vector<std::string>{"2"}));
    // The nearest scope that has the label answers: the inner x is u (t has no column c) ...
    EXPECT_EQ(RunRows(u"SELECT x.a FROM t x WHERE x.a IN (SELECT X.a FROM u x WHERE x.C > 30)"),
              (std::vector<std::string>{"4"}));
    // ... and a label only the outer query has is the outer row's.
    EXPECT_EQ(RunRows(u"SELECT y.a FROM t y WHERE EXISTS (SELECT 1 FROM u x WHERE x.a = Y.a AND x.c > 30)"),
              (std::vector<std::string>{"4"}));
    EXPECT_EQ(Error(u"SELECT x.c FROM t x WHERE EXISTS (SELECT 1 FROM u x1)"),
              "Error in statement: Unable to resolve the identifier \"x\".\"c\" at line 1, pos 10");
}

TEST_F(SelectTest, BindingErrorsNameWhatIsWrong) {
    FillT(2);
    FillU();
    EXPECT_EQ(Error(u"SELECT * FROM t x, u x"),
              "Error in statement: Ambiguous table reference:x at line 1, pos 22");
    EXPECT_EQ(Error(u"SELECT * FROM t, t"), "Ambiguous table reference: t");
    EXPECT_EQ(RunRows(u"SELECT t.a FROM t, t y WHERE t.a = y.a"), (std::vector<std::string>{"1", "2"}))
        << "an aliased second item is no ambiguity";
    EXPECT_EQ(Error(u"SELECT x.* FROM t"), "Unable to resolve table or alias x.");
    EXPECT_EQ(Error(u"SELECT * FROM nosuch"),
              "Error in statement: Unable to open table: \"nosuch\" at line 1, pos 15");
    // A column's errors show where it stands.
    EXPECT_EQ(Error(u"SELECT a FROM t, u"),
              "Ambiguous column reference:\"a\" - member of u and t  at line 1, pos 8");
    EXPECT_EQ(Error(u"SELECT t.zz FROM t"),
              "Error in statement: Unable to resolve the identifier \"t\".\"zz\" at line 1, pos 10");
    EXPECT_EQ(Error(u"SELECT a FROM t WHERE a IN (SELECT c FROM u WHERE zz = 1)"),
              "Error in statement: Unable to resolve the identifier \"zz\" at line 1, pos 51");
    EXPECT_EQ(Error(u"SELECT t.a FROM t WHERE a IN (SELECT a FROM t, u)"),
              "Ambiguous column reference:\"a\" - member of u and t  at line 1, pos 38");
    EXPECT_EQ(Error(u"SELECT 1").rfind("Syntax error at line 1 pos 8: ", 0), 0u) << "FROM is required";
    // T.* only as an item of its own: inside an expression, or in a sub-query inside one, it is refused
    // at the item; beside other items and in a sub-query's own list it is taken.
    for (const char16_t* text : {u"SELECT a + t.* FROM t", u"SELECT (SELECT t.* FROM t) FROM t",
                                 u"SELECT a FROM t WHERE a IN (SELECT a + u.* FROM u)"})
        EXPECT_EQ(Error(text).rfind("Construct not supported yet: all columns of a table at line 1, pos ", 0),
                  0u)
            << os::Utf16ToUtf8(text) << ": " << Error(text);
    EXPECT_EQ(RunRows(u"SELECT t.*, t.a FROM t WHERE EXISTS (SELECT u.* FROM u WHERE u.a = t.a)"),
              (std::vector<std::string>{"2,2,s0,2"}));
}

TEST_F(SelectTest, AlwaysWideOptionWidensTextColumns) {
    Create(u"w", {{u"c", krtChar, 1}, {u"s", krtNullString, 4}, {u"a", krtInt32}});
    Insert(*Open(u"w"), {Variant(u"x"), Variant(u"ab"), Variant(1)});
    auto narrow = Run(u"SELECT c, s, a FROM w");
    ASSERT_NE(narrow, nullptr);
    EXPECT_EQ(narrow->FieldC(0)->GetType(), krtChar);
    EXPECT_EQ(narrow->FieldC(1)->GetType(), krtNullString);
    auto* database = dynamic_cast<TkrExtendableServerObject*>(Db);
    ASSERT_NE(database, nullptr);
    ASSERT_EQ(database->esoOptionSet(u"$SQL$RESULTSET_ALWAYS_WIDE", u"TRUE"), 0u);
    auto result = Run(u"SELECT c, s, a FROM w");
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->FieldC(0)->GetType(), krtWideChar);
    EXPECT_EQ(result->FieldC(1)->GetType(), krtWideString);
    EXPECT_EQ(result->FieldC(2)->GetType(), krtInt32);
    EXPECT_EQ(Rows(*result), (std::vector<std::string>{"x,ab,1"}));
}

// Number columns read as they stand reach the result byte for byte: every width and sign, NULLs, the
// extremes, -0 and NaN, from a table and from the NULL side of an outer join.
// An item inside parentheses gives the value it would give without them, unless a sign, a NOT or a
// comparison stands in between; also as a sub-query's item that a row is looked up by.
TEST_F(SelectTest, ParenthesizedItemsKeepTheirValue) {
    FillT(3);
    EXPECT_EQ(RunRows(u"SELECT a, (a + 1), -(a + 1), ((a * 2)), -(-(a)), (a > 1), NOT (a > 1), "
                      u"(CASE WHEN a > 1 THEN s ELSE 'x' END), (7), -(7) FROM t ORDER BY a"),
              (std::vector<std::string>{"1,2,-2,2,1,False,True,x,7,-7", "2,3,-3,4,2,True,False,s0,7,-7",
                                        "3,4,-4,6,3,True,False,s1,7,-7"}));
    EXPECT_EQ(RunRows(u"SELECT a FROM t WHERE a IN (SELECT (b + 1) FROM t) ORDER BY a"),
              (std::vector<std::string>{"1", "2", "3"}));
    EXPECT_EQ(RunRows(u"SELECT a FROM t WHERE -a IN (SELECT -(b + 1) FROM t WHERE b > 0) ORDER BY a"),
              (std::vector<std::string>{"2", "3"}));
}

TEST_F(SelectTest, NumberColumnsReachTheResultAsStored) {
    using Bytes = std::vector<uint8_t>;
    const std::vector<Column> columns{{u"id", krtInt32},  {u"i8", krtInt8},    {u"u8", krtByte},
                                      {u"i16", krtInt16}, {u"u16", krtWord16}, {u"i64", krtInt64},
                                      {u"f", krtSingle},  {u"d", krtDouble},   {u"u32", krtWord32}};
    const auto bytesOf = [](auto aValue) {
        Bytes bytes(sizeof(aValue));
        std::memcpy(bytes.data(), &aValue, sizeof(aValue));
        return bytes;
    };
    using Row = std::vector<std::optional<Bytes>>;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::map<int32_t, Row> stored;
    stored[1] = {bytesOf(int32_t(1)),
                 bytesOf(int8_t(-128)),
                 bytesOf(uint8_t(0)),
                 bytesOf(int16_t(-32768)),
                 bytesOf(uint16_t(0)),
                 bytesOf(INT64_MIN),
                 bytesOf(-std::numeric_limits<float>::max()),
                 bytesOf(-std::numeric_limits<double>::infinity()),
                 bytesOf(uint32_t(0))};
    stored[2] = {
        bytesOf(int32_t(2)),           bytesOf(int8_t(127)), bytesOf(uint8_t(255)), bytesOf(int16_t(32767)),
        bytesOf(uint16_t(65535)),      bytesOf(INT64_MAX),   bytesOf(float(nan)),   bytesOf(-nan),
        bytesOf(uint32_t(4294967295u))};
    stored[3] = Row(columns.size());
    stored[3][0] = bytesOf(int32_t(3));
    stored[4] = {bytesOf(int32_t(4)), bytesOf(int8_t(0)),   bytesOf(uint8_t(7)),
                 bytesOf(int16_t(0)), bytesOf(uint16_t(9)), bytesOf(int64_t(0)),
                 bytesOf(-0.0f),      bytesOf(-0.0),        std::nullopt};
    Create(u"nb", columns);
    Create(u"nj", {{u"id", krtInt32}});
    {
        auto nb = Open(u"nb");
        for (const auto& [id, row] : stored) {
            nb->NullRecord();
            for (size_t i = 0; i < row.size(); ++i)
                if (row[i])
                    nb->FieldsDescriptor().SetRecordField(int32_t(i), nb->RecordBuffer(), row[i]->data());
            ASSERT_EQ(nb->Cursor()->sbcRecordInsert(krltNoLock, krAllInsertOptions, nb->RecordBuffer()), 0u);
        }
        auto nj = Open(u"nj");
        for (int32_t id = 1; id <= 6; ++id) Insert(*nj, {Variant(id)});
    }
    // Each row of aText: its first column the id, then the values of aColumns of that id's stored row.
    const auto check = [&](std::u16string_view aText, const std::vector<size_t>& aColumns) {
        auto result = Run(aText);
        ASSERT_NE(result, nullptr);
        int rows = 0;
        for (bool more = result->First(); more; more = result->Next(), ++rows) {
            const int32_t id = result->FieldC(0)->GetValue().AsInt32();
            const auto found = stored.find(id);
            for (size_t k = 0; k < aColumns.size(); ++k) {
                const TkrSqlFieldProxy& field = *result->FieldC(int32_t(k + 1));
                const std::optional<Bytes> want =
                    found == stored.end() ? std::nullopt : found->second[aColumns[k]];
                ASSERT_EQ(field.IsNull(), !want) << os::Utf16ToUtf8(aText) << " id " << id << " column " << k;
                if (!want) continue;
                EXPECT_EQ(Bytes(field.GetFieldBuffer(), field.GetFieldBuffer() + field.FieldBufferLength()),
                          *want)
                    << os::Utf16ToUtf8(aText) << " id " << id << " column " << k;
            }
        }
        EXPECT_EQ(rows, aText.find(u"nj") != std::u16string_view::npos ? 6 : 4);
    };
    check(u"SELECT id, i8, u8, i16, u16, i64, f, d, u32 FROM nb", {1, 2, 3, 4, 5, 6, 7, 8});
    check(u"SELECT nj.id, nb.i64, nb.d, nb.i8 FROM nj LEFT JOIN nb ON nj.id = nb.id", {5, 7, 1});
    // Aggregate arguments reach the grouping rows the same way: one row per group gives its own values.
    check(
        u"SELECT id, MIN(i8), MAX(u8), MIN(i16), MAX(u16), MIN(i64), MAX(f), MIN(d), MAX(u32) FROM nb "
        u"GROUP BY id",
        {1, 2, 3, 4, 5, 6, 7, 8});
}

TEST_F(SelectTest, ExecuteReplyCarriesTheResultCursor) {
    FillT(7);
    auto run = RunAsClient(u"SELECT a, s FROM t WHERE b = 1", omReadOnly);
    ASSERT_NE(run->Cursor, nullptr);
    TkrAbstractCursor* cursor = run->Cursor;
    const TkrSqlExecuteReply& read = run->Reply;
    const TkrDataDictionary& dictionary = run->Dictionary;
    EXPECT_NE(read.CursorID, 0);
    EXPECT_FALSE(read.Live);
    EXPECT_EQ(read.IndexID, -1) << "the result table has no index";
    EXPECT_EQ(read.RecordsRead, 7);
    ASSERT_EQ(dictionary.FieldsDescriptor().FieldCount(), 2);
    EXPECT_EQ(os::Utf16ToUtf8(dictionary.FieldsDescriptor().FieldDescriptor(0).Name()), "a");
    EXPECT_EQ(os::Utf16ToUtf8(dictionary.FieldsDescriptor().FieldDescriptor(1).Name()), "s");
    uint32_t count = 0;
    EXPECT_EQ(cursor->GetRecordCountEx(rcoTotalRecordCount, count, false), 0u);
    EXPECT_EQ(count, 3u) << "a = 1, 4 and 7";
}

}  // namespace
}  // namespace kr

namespace kr {
namespace {

using namespace kr::test_select;

class StoredSelectTest : public SelectTest {
  protected:
    static Bytes Stored(const TkrSqlNode& aNode) {
        os::BytesStream stream;
        TkrSqlPSMWriter writer(stream);
        writer.WriteNode(aNode);
        return stream.TakeBytes();
    }
    std::unique_ptr<TkrSqlNode> Load(const Bytes& aBytes) {
        os::BytesStream stream(aBytes.data(), aBytes.size());
        TkrSqlPSMReader reader(stream);
        return reader.ReadNode(&Compiled->Block());
    }
    // The rows of a query node executed on its own.
    std::vector<std::string> Execute(TkrSqlSELECT& aSelect) {
        aSelect.SetDatabase(Proxy.get());
        TkrSqlContext context(Proxy.get(), os::Now(), nullptr);
        TkrAbstractCursor* cursor = nullptr;
        int32_t read = 0, affected = 0;
        EXPECT_EQ(aSelect.Execute(&context, false, cursor, read, affected), 0u);
        TkrSqlTableProxy result(nullptr, Proxy.get(), static_cast<TkrSqlAbstractCursor*>(cursor), u"", u"",
                                somReadOnly, false);
        return Rows(result);
    }
};

TEST_F(StoredSelectTest, AStoredQueryReadsBackEqualAndRunsAlike) {
    FillT(6);
    FillU();
    const std::u16string text =
        u"SELECT DISTINCT TOP 3, 2 x.a, b AS c, u.*, (SELECT 10 FROM u WHERE c = 20) AS ten FROM t x, u "
        u"WHERE x.a IN (SELECT a FROM u) AND EXISTS (SELECT * FROM u v WHERE v.a = x.a) AND "
        u"x.a > ALL (SELECT c FROM u WHERE c < 0) AND x.a NOT IN (SELECT 9 FROM u)";
    const std::vector<std::string> rows = RunRows(text);
    EXPECT_EQ(rows, (std::vector<std::string>{"2,2,4,40,10", "2,2,4,41,10", "4,1,2,20,10"}));
    auto& select = static_cast<TkrSqlSELECT&>(*Compiled->Block().Statement(0));
    const Bytes bytes = Stored(select);
    // The frame (marker, version 2, class name), DISTINCT, then the TOP marker.
    ASSERT_GT(bytes.size(), 23u);
    EXPECT_EQ(bytes[0], 0xFF);
    EXPECT_EQ(bytes[1], 2);
    EXPECT_EQ(std::string(bytes.begin() + 6, bytes.begin() + 18), "TkrSqlSELECT");
    EXPECT_EQ(bytes[18], 1);
    int32_t marker = 0;
    std::memcpy(&marker, bytes.data() + 19, 4);
    EXPECT_EQ(marker, -102);
    std::unique_ptr<TkrSqlNode> loaded = Load(bytes);
    ASSERT_TRUE(loaded->Is<TkrSqlSELECT>());
    EXPECT_TRUE(loaded->Equals(select));
    EXPECT_EQ(os::Utf16ToUtf8(loaded->ToString()), os::Utf16ToUtf8(select.ToString()));
    EXPECT_EQ(Stored(*loaded), bytes);
    EXPECT_EQ(Execute(static_cast<TkrSqlSELECT&>(*loaded)), rows);
}

TEST_F(StoredSelectTest, AMarkerAboveMinus101IsTheTopCount) {
    FillT(6);
    Run(u"SELECT TOP 5 a FROM t WHERE a > 1");
    Bytes bytes = Stored(*Compiled->Block().Statement(0));
    const int32_t top = 2;
    std::memcpy(bytes.data() + 19, &top, 4);
    bytes.resize(bytes.size() - 6);  // no TOP parameter, count or expression
    std::unique_ptr<TkrSqlNode> loaded = Load(bytes);
    ASSERT_TRUE(loaded->Is<TkrSqlSELECT>());
    EXPECT_EQ(Execute(static_cast<TkrSqlSELECT&>(*loaded)), (std::vector<std::string>{"2", "3"}));
}

}  // namespace
}  // namespace kr

namespace kr {
namespace {

using namespace kr::test_select;

class IntersectTest : public SelectTest {
  protected:
    IntersectTest() {
        for (const char16_t* name : {u"p", u"q"}) Create(name, {{u"x", krtInt32}, {u"s", krtNullString, 4}});
        auto p = Open(u"p");
        for (int x : {1, 1, 2}) Insert(*p, {Variant(x), Variant(u"a")});
        Insert(*p, {Variant::Null(), Variant::Null()});
        auto q = Open(u"q");
        for (int x : {1, 1, 3}) Insert(*q, {Variant(x), Variant(u"a")});
        Insert(*q, {Variant::Null(), Variant::Null()});
        Insert(*q, {Variant(2), Variant(u"b")});
    }
};

TEST_F(IntersectTest, MatchesRowsOnceOrAsOftenAsTheyPair) {
    EXPECT_EQ(RunRows(u"SELECT x FROM p WHERE x IS NOT NULL INTERSECT ALL SELECT x FROM q WHERE x < 3"),
              (std::vector<std::string>{"1", "1", "2"}));
    // (1, 1, 2) and (1, 1, 3).
    EXPECT_EQ(RunRows(u"SELECT x FROM p WHERE x < 3 INTERSECT ALL SELECT x FROM q WHERE x IN (1, 3)"),
              (std::vector<std::string>{"1", "1"}));
    EXPECT_EQ(RunRows(u"SELECT x FROM p WHERE x < 3 INTERSECT SELECT x FROM q WHERE x IN (1, 3)"),
              (std::vector<std::string>{"1"}));
    EXPECT_EQ(RunRows(u"SELECT x FROM p WHERE x < 3 INTERSECT DISTINCT SELECT x FROM q WHERE x < 3"),
              (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(RunRows(u"SELECT x, s FROM p INTERSECT SELECT x, s FROM q"),
              (std::vector<std::string>{"1,a", "<null>,<null>"}))
        << "NULLs at one position match; (2, b) is no (2, a)";
    EXPECT_EQ(RunRows(u"SELECT x FROM p INTERSECT SELECT x FROM q INTERSECT SELECT x FROM q WHERE x = 1"),
              (std::vector<std::string>{"1"}));
    EXPECT_EQ(
        Error(u"SELECT x FROM p INTERSECT SELECT x, s FROM q"),
        "Column number mismatch in UNION/EXCEPT/INTERCEPT statement:\"SELECT x FROM p INTERSECT SELECT x, s "
        "FROM q\"");
    EXPECT_EQ(
        Error(u"SELECT x FROM p INTERSECT SELECT s FROM q").rfind("Union/except/intersect error: Types ", 0),
        0u);
}

TEST_F(IntersectTest, TheTermPrintsAndStoresEveryPrimary) {
    Run(u"SELECT x FROM p INTERSECT ALL SELECT x FROM q WHERE x < 2");
    TkrSqlNode& term = *Compiled->Block().Statement(0);
    EXPECT_EQ(os::Utf16ToUtf8(term.ToString()),
              "SELECT x FROM p INTERSECT ALL SELECT x FROM q WHERE q.x < 2");
    os::BytesStream stream;
    TkrSqlPSMWriter writer(stream);
    writer.WriteNode(term);
    os::BytesStream input(stream.Bytes().data(), stream.Bytes().size());
    TkrSqlPSMReader reader(input);
    const std::unique_ptr<TkrSqlNode> loaded = reader.ReadNode(&Compiled->Block());
    EXPECT_TRUE(loaded->Equals(term));
    EXPECT_EQ(loaded->ToString(), term.ToString());
}

}  // namespace
}  // namespace kr

namespace kr {
namespace {

using namespace kr::test_select;

TEST_F(SelectTest, SelectIntoFillsANewTableAndRefusesOneThatExists) {
    FillT(4);
    FillU();
    EXPECT_EQ(RunRows(u"SELECT a, s INTO copied FROM t WHERE a > 2"),
              (std::vector<std::string>{"3,s1", "4,s0"}))
        << "the client still reads the result";
    EXPECT_EQ(RunRows(u"SELECT * FROM copied"), (std::vector<std::string>{"3,s1", "4,s0"}));
    const std::string refused = Error(u"SELECT c INTO copied FROM u");
    EXPECT_NE(refused.find("copied"), std::string::npos) << refused;
    EXPECT_EQ(RunRows(u"SELECT * FROM copied"), (std::vector<std::string>{"3,s1", "4,s0"}))
        << "left as it was";
    EXPECT_EQ(Error(u"SELECT a FROM t WHERE EXISTS (SELECT c INTO other FROM u)"),
              "\"INTO\" cannot be used in this context");
}

}  // namespace
}  // namespace kr

namespace kr {
namespace {

using namespace kr::test_select;

TEST_F(SelectTest, DerivedTablesNeedACorrelationNameAndAreBuiltForEachExecution) {
    FillT(6);
    FillU();
    EXPECT_EQ(RunRows(u"SELECT d.a, d.twice FROM (SELECT a, a * 2 AS twice FROM t WHERE a > 4) AS d"),
              (std::vector<std::string>{"5,10", "6,12"}));
    EXPECT_EQ(RunRows(u"SELECT x.c FROM (SELECT a FROM t INTERSECT SELECT a FROM u) d, u x WHERE x.a = d.a"),
              (std::vector<std::string>{"20", "40", "41"}));
    const std::string unnamed =
        os::Utf16ToUtf8(RaisedMessage([&] { Run(u"SELECT * FROM (SELECT a FROM t)"); }));
    EXPECT_EQ(unnamed, "Correlation name for subquery expected:\rSELECT a FROM t");
    Run(u"SELECT COUNT_ROWS.a FROM (SELECT a FROM u) COUNT_ROWS");
    Insert(*Open(u"u"), {Variant(7), Variant(70)});
    auto again = RunAgain();
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(Rows(*again), (std::vector<std::string>{"2", "4", "4", "7"}));
}

}  // namespace
}  // namespace kr

namespace kr {
namespace {

using namespace kr::test_select;

TEST_F(SelectTest, APreparedQueryRunsAgainForNewParameterValues) {
    FillT(9);
    auto* statement = static_cast<TkrSqlStatement*>(NewStatement());
    ASSERT_EQ(statement->Prepare(stQuery, u"SELECT s FROM t WHERE a = ? OR a = ? + 1", nullptr), 0u);
    for (const auto& [key, expected] : {std::pair{2, std::vector<std::string>{"s0", "s1"}},
                                        {8, std::vector<std::string>{"s0", "s1"}},
                                        {9, std::vector<std::string>{"s1"}}}) {
        TkrSqlParamList params(2);
        for (auto& param : params) {
            param.piParamType = krptInput;
            param.piDataType = krtInt32;
            param.piData = {static_cast<uint8_t>(key), 0, 0, 0};
        }
        ASSERT_EQ(statement->SetParams(params, nullptr), 0u);
        TkrMemoryStream reply;
        TkrAbstractCursor* cursor = nullptr;
        ASSERT_EQ(statement->Exec(cursor, omReadOnly, &reply), 0u);
        ASSERT_NE(cursor, nullptr);
        TkrSqlTableProxy result(nullptr, Proxy.get(), static_cast<TkrSqlAbstractCursor*>(cursor), u"", u"",
                                somReadOnly, false);
        EXPECT_EQ(Rows(result), expected) << key;
    }
    statement->Free();
}

}  // namespace
}  // namespace kr

namespace kr {
namespace {

using namespace kr::test_select;

// A prepared query executed again, as a client runs it: the small result table of the last execution is
// emptied and written again once the client's cursor on it is gone.
class KeptResultTest : public SelectTest {
  protected:
    // w(a INT, pad VARCHAR(200)) with a = 1 .. aRows: wide rows, so that a result of a few dozen spans
    // several blocks.
    void FillW(int aRows) {
        Create(u"w", {{u"a", krtInt32}, {u"pad", krtNullString, 200}});
        auto w = Open(u"w");
        for (int a = 1; a <= aRows; ++a) Insert(*w, {Variant(a), Variant(u"p" + os::IntToStr(a))});
    }
    void Prepare(std::u16string_view aText) {
        statement = static_cast<TkrSqlStatement*>(NewStatement());
        ASSERT_EQ(statement->Prepare(stQuery, aText, nullptr), 0u);
    }
    ~KeptResultTest() override {
        if (statement != nullptr) statement->Free();
    }
    // Executes with the integer parameter aValue; the cursor handed out and the reply's dictionary bytes.
    TkrAbstractCursor* Exec(int32_t aValue, std::vector<uint8_t>* aReply = nullptr) {
        EXPECT_EQ(statement->SetParams(OneParameter(krtInt32, &aValue, 4), nullptr), 0u);
        TkrMemoryStream reply;
        TkrAbstractCursor* cursor = nullptr;
        EXPECT_EQ(statement->Exec(cursor, omReadOnly, &reply), 0u);
        if (aReply != nullptr) {
            aReply->resize(static_cast<size_t>(reply.Size()));
            reply.SetPosition(0);
            reply.ReadBuffer(aReply->data(), static_cast<int64_t>(aReply->size()));
        }
        return cursor;
    }
    std::vector<std::string> RowsOf(TkrAbstractCursor* aCursor) {
        TkrSqlTableProxy result(nullptr, Proxy.get(), static_cast<TkrSqlAbstractCursor*>(aCursor), u"", u"",
                                somReadOnly, false);
        result.SetLeaveCursorOpen(true);
        return Rows(result);
    }
    static const TkrServerRootTable* RootOf(TkrAbstractCursor* aCursor) {
        return static_cast<TkrServerTableCursor*>(aCursor)->Root();
    }

    TkrSqlStatement* statement = nullptr;
};

TEST_F(KeptResultTest, AClientStillReadingTheLastResultKeepsItsRows) {
    FillT(9);
    Prepare(u"SELECT a, s FROM t WHERE a = ?");
    TkrAbstractCursor* first = Exec(2);
    ASSERT_NE(first, nullptr);
    // The second execution finds the first cursor open: its table stays as it is.
    TkrAbstractCursor* second = Exec(3);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(RootOf(first), RootOf(second));
    EXPECT_EQ(RowsOf(first), (std::vector<std::string>{"2,s0"}));
    EXPECT_EQ(RowsOf(second), (std::vector<std::string>{"3,s1"}));
    first->Free();
    // Reading the result again, from another cursor of the same client, keeps the table too.
    TkrAbstractCursor* copy = nullptr;
    ASSERT_EQ(second->Duplicate(omReadOnly, copy), 0u);
    second->Free();
    TkrAbstractCursor* third = Exec(4);
    EXPECT_NE(RootOf(copy), RootOf(third));
    EXPECT_EQ(RowsOf(copy), (std::vector<std::string>{"3,s1"}));
    EXPECT_EQ(RowsOf(third), (std::vector<std::string>{"4,s0"}));
    copy->Free();
    // Once every cursor on it is gone, the table is written again: the same table, fresh rows.
    const TkrServerRootTable* table = RootOf(third);
    third->Free();
    for (int32_t key : {5, 42, 6}) {
        TkrAbstractCursor* next = Exec(key);
        EXPECT_EQ(RootOf(next), table);
        EXPECT_EQ(RowsOf(next),
                  key == 42 ? std::vector<std::string>{}
                            : std::vector<std::string>{std::to_string(key) + (key % 2 == 0 ? ",s0" : ",s1")});
        uint32_t count = 0;
        EXPECT_EQ(next->GetRecordCountEx(rcoTotalRecordCount, count, false), 0u);
        EXPECT_EQ(count, key == 42 ? 0u : 1u);
        // The client's cursor is read-only; the table is still written by the next execution.
        std::vector<uint8_t> record(4096);
        EXPECT_NE(next->RecordInsert(krltNoLock, record.data()), 0u);
        next->Free();
    }
}

TEST_F(KeptResultTest, TheKeptTableGoesWithTheStatementOrWithTheClientsLastCursor) {
    FillT(9);
    const auto exists = [](TkrServerFolder* aFolder, const std::u16string& aName) {
        std::lock_guard tables(aFolder->TablesPadlock());
        return aFolder->sfFindTable(aName) != nullptr;
    };
    for (bool clientHoldsIt : {false, true}) {
        SCOPED_TRACE(clientHoldsIt ? "the client holds the last result" : "nothing holds the last result");
        Prepare(u"SELECT a, s FROM t WHERE a = ?");
        Exec(6)->Free();
        TkrAbstractCursor* last = Exec(7);
        TkrServerFolder* folder = RootOf(last)->Folder();
        const std::u16string name = RootOf(last)->Name();
        if (!clientHoldsIt) last->Free();
        statement->Free();
        statement = nullptr;
        EXPECT_EQ(exists(folder, name), clientHoldsIt);
        if (!clientHoldsIt) continue;
        EXPECT_EQ(RowsOf(last), (std::vector<std::string>{"7,s1"})) << "read after the statement went";
        last->Free();
        EXPECT_FALSE(exists(folder, name));
    }
}

// A result table is kept and written again only between transactions.
TEST_F(KeptResultTest, AResultWrittenInsideARolledBackTransactionIsNotTheKeptOne) {
    FillT(9);
    Prepare(u"SELECT a, s FROM t WHERE a = ?");
    auto* transaction = static_cast<TkrSqlStatement*>(NewStatement());
    const auto run = [&](std::u16string_view aText) {
        TkrMemoryStream reply;
        TkrAbstractCursor* none = nullptr;
        ASSERT_EQ(transaction->Prepare(stQuery, aText, &reply), 0u);
        ASSERT_EQ(transaction->Exec(none, omReadOnly, &reply), 0u);
        EXPECT_EQ(none, nullptr);
    };
    Exec(1)->Free();  // the kept table is made outside the transaction
    run(u"START TRANSACTION");
    TkrAbstractCursor* held = Exec(2);
    EXPECT_EQ(RowsOf(held), (std::vector<std::string>{"2,s0"}));
    held->Free();
    TkrAbstractCursor* inside = Exec(3);
    EXPECT_EQ(RowsOf(inside), (std::vector<std::string>{"3,s1"}));
    run(u"ROLLBACK");
    // Written inside the transaction, the rows of a result table go with its rollback; they are never
    // replaced by those of an earlier execution.
    EXPECT_NE(RowsOf(inside), (std::vector<std::string>{"1,s1"})) << "read after the rollback";
    inside->Free();
    for (int32_t key : {4, 5}) {
        TkrAbstractCursor* after = Exec(key);
        EXPECT_EQ(RowsOf(after),
                  (std::vector<std::string>{std::to_string(key) + (key % 2 == 0 ? ",s0" : ",s1")}));
        after->Free();
    }
    transaction->Free();
}

TEST_F(KeptResultTest, ARewrittenResultReadsBackInTheOrderItWasWritten) {
    // Emptied from the front, the freed slots would be taken last first and a result written again would
    // read back reversed within each block.
    // A table written over in place keeps its first records and drops or adds the rest: each result holds
    // exactly its own rows, counted and read backwards alike.
    FillW(100);
    Prepare(u"SELECT a, pad FROM w WHERE a <= ?");
    for (int32_t count : {40, 64, 25, 64, 3, 0, 50, 100, 30, 31, 1, 2}) {
        TkrAbstractCursor* cursor = Exec(count);
        ASSERT_NE(cursor, nullptr);
        std::vector<std::string> expected;
        for (const std::string& a : Numbers(1, count)) expected.push_back(a + ",p" + a);
        EXPECT_EQ(RowsOf(cursor), expected) << count;
        uint32_t total = 0;
        EXPECT_EQ(cursor->GetRecordCountEx(rcoTotalRecordCount, total, false), 0u);
        EXPECT_EQ(total, static_cast<uint32_t>(count));
        const TkrFieldsDescriptor& fields = cursor->acGetTableDescriptor()->FieldsDescriptor();
        std::vector<uint8_t> record(static_cast<size_t>(fields.RecordLength()) + 8);
        ASSERT_EQ(cursor->SetToEnd(), 0u);
        int32_t next = count;
        while (cursor->RecordGetPrior(krltNoLock, record.data()) == 0)
            EXPECT_EQ(fields.GetFieldByIndexAsVariant(record.data(), 0).AsInt32(), next--) << count;
        EXPECT_EQ(next, 0) << count;
        cursor->Free();
    }
}

// Results are stored a run of rows at a time, a kept table emptied with the first run: results of several
// runs, of one, and of none follow one another on the same statement, each read back whole and in order,
// record by record and in a client's batches alike.
TEST_F(KeptResultTest, ResultsOfManyRowsFewAndNoneReadBackInOrder) {
    FillW(1200);
    Prepare(u"SELECT a, pad FROM w WHERE a <= ?");
    for (int32_t count : {3, 1200, 2, 0, 1025, 1, 0}) {
        TkrAbstractCursor* cursor = Exec(count);
        ASSERT_NE(cursor, nullptr);
        std::vector<std::string> expected;
        for (const std::string& a : Numbers(1, count)) expected.push_back(a + ",p" + a);
        EXPECT_EQ(RowsOf(cursor), expected) << count;
        const TkrFieldsDescriptor& fields = cursor->acGetTableDescriptor()->FieldsDescriptor();
        std::vector<int32_t> batched;
        ASSERT_EQ(cursor->SetToBegin(), 0u);
        TkrMemoryStream batch;
        for (uint32_t status = 0; status == 0;) {
            ASSERT_EQ(cursor->RecordGetBatch(4096, 0, batch, 0, true), 0u);
            const auto* bytes = static_cast<const uint8_t*>(batch.Memory());
            uint32_t records = 0;
            std::memcpy(&status, bytes, 4);
            std::memcpy(&records, bytes + 4, 4);
            for (size_t i = 0, at = 8; i < records; ++i) {
                uint32_t length = 0;
                std::memcpy(&length, bytes + at, 4);
                batched.push_back(fields.GetFieldByIndexAsVariant(bytes + at + 4, 0).AsInt32());
                at += 4 + length;
            }
        }
        ASSERT_EQ(batched.size(), static_cast<size_t>(count));
        for (int32_t i = 0; i < count; ++i) ASSERT_EQ(batched[static_cast<size_t>(i)], i + 1) << count;
        cursor->Free();
    }
}

// Ordered and distinct results are emptied before they are written again, by the count of rows the kept
// table held when it was taken back: none of the last rows may stay, nor may an empty table be emptied.
TEST_F(KeptResultTest, OrderedAndDistinctResultsKeepNoRowsOfTheLastExecution) {
    FillW(12);
    const struct {
        std::u16string_view Text;
        bool Descending;
    } queries[] = {{u"SELECT a FROM w WHERE a <= ? ORDER BY a DESC", true},
                   {u"SELECT DISTINCT a FROM w WHERE a <= ?", false}};
    for (const auto& query : queries) {
        Prepare(query.Text);
        const TkrServerRootTable* kept = nullptr;
        for (int32_t count : {3, 0, 0, 2, 5, 1}) {
            TkrAbstractCursor* cursor = Exec(count);
            ASSERT_NE(cursor, nullptr);
            if (kept == nullptr) kept = RootOf(cursor);
            EXPECT_EQ(RootOf(cursor), kept) << "the same table is written again";
            std::vector<std::string> expected = Numbers(1, count);
            if (query.Descending) std::reverse(expected.begin(), expected.end());
            EXPECT_EQ(RowsOf(cursor), expected) << os::Utf16ToUtf8(query.Text) << " " << count;
            cursor->Free();
        }
        statement->Free();
        statement = nullptr;
    }
}

// The statement handle prepared with another text: the last result's table serves the next result of the
// same columns (names, types, sizes), emptied of the last rows; another layout gets a table of its own.
TEST_F(KeptResultTest, TheNextTextOfTheSameColumnsWritesTheLastResultsTable) {
    FillT(9);
    const auto names = [](TkrAbstractCursor* aCursor) {
        std::vector<std::string> found;
        const TkrFieldsDescriptor& fields = aCursor->acGetTableDescriptor()->FieldsDescriptor();
        for (int32_t i = 0; i < fields.FieldCount(); ++i)
            found.push_back(os::Utf16ToUtf8(fields.FieldDescriptor(i).Name()));
        return found;
    };
    const struct {
        std::u16string_view Text;
        int32_t Key;
        std::vector<std::string> Names;
        std::vector<std::string> Rows;
        int Table;  // which table of the run the result is written into
    } steps[] = {
        {u"SELECT a, s FROM t WHERE a >= ?", 6, {"a", "s"}, {"6,s0", "7,s1", "8,s0", "9,s1"}, 1},
        {u"SELECT a, s FROM t WHERE a = ?", 2, {"a", "s"}, {"2,s0"}, 1},
        {u"SELECT a, s AS x FROM t WHERE a = ?", 3, {"a", "x"}, {"3,s1"}, 2},
        {u"SELECT s, a FROM t WHERE a = ?", 4, {"s", "a"}, {"s0,4"}, 3},
        {u"SELECT a, b FROM t WHERE a = ?", 5, {"a", "b"}, {"5,2"}, 4},
        {u"SELECT a, s FROM t WHERE a < ?", 3, {"a", "s"}, {"1,s1", "2,s0"}, 1},
        {u"SELECT a, s AS x FROM t WHERE a > ?", 8, {"a", "x"}, {"9,s1"}, 2},
        {u"SELECT a, s FROM t WHERE a = ?", 42, {"a", "s"}, {}, 1},
    };
    Prepare(steps[0].Text);
    // Table names, unique among the folder's tables while they live.
    std::vector<std::u16string> tables;
    TkrServerFolder* folder = nullptr;
    for (const auto& step : steps) {
        SCOPED_TRACE(os::Utf16ToUtf8(step.Text));
        if (&step != &steps[0]) {
            ASSERT_EQ(statement->Prepare(stQuery, step.Text, nullptr), 0u);
        }
        TkrAbstractCursor* cursor = Exec(step.Key);
        ASSERT_NE(cursor, nullptr);
        folder = RootOf(cursor)->Folder();
        const std::u16string name = RootOf(cursor)->Name();
        if (static_cast<size_t>(step.Table) > tables.size()) {
            EXPECT_EQ(std::find(tables.begin(), tables.end(), name), tables.end()) << "a table of its own";
            tables.push_back(name);
        } else {
            EXPECT_EQ(name, tables[static_cast<size_t>(step.Table - 1)]);
        }
        EXPECT_EQ(names(cursor), step.Names);
        EXPECT_EQ(RowsOf(cursor), step.Rows);
        uint32_t count = 0;
        EXPECT_EQ(cursor->GetRecordCountEx(rcoTotalRecordCount, count, false), 0u);
        EXPECT_EQ(count, step.Rows.size());
        cursor->Free();
    }
    // The kept tables go with the statement.
    statement->Free();
    statement = nullptr;
    std::lock_guard guard(folder->TablesPadlock());
    for (const std::u16string& name : tables)
        EXPECT_EQ(folder->sfFindTable(name), nullptr) << os::Utf16ToUtf8(name);
}

// A result the client still reads stays as it is; a table is passed on and taken only between
// transactions, so a rollback never brings another statement's rows back under a client's cursor.
TEST_F(KeptResultTest, TheLastResultsTableIsPassedOnOnlyWhenNobodyReadsItOutsideTransactions) {
    FillT(9);
    Prepare(u"SELECT a, s FROM t WHERE a = ?");
    TkrAbstractCursor* held = Exec(2);
    const std::u16string first = RootOf(held)->Name();
    ASSERT_EQ(statement->Prepare(stQuery, u"SELECT a, s FROM t WHERE a > ?", nullptr), 0u);
    TkrAbstractCursor* next = Exec(7);
    EXPECT_NE(RootOf(next)->Name(), first);
    EXPECT_EQ(RowsOf(held), (std::vector<std::string>{"2,s0"}));
    EXPECT_EQ(RowsOf(next), (std::vector<std::string>{"8,s0", "9,s1"}));
    held->Free();
    const std::u16string kept = RootOf(next)->Name();
    next->Free();
    // Passed on outside a transaction (by another layout's statement), then asked for inside one.
    ASSERT_EQ(statement->Prepare(stQuery, u"SELECT b FROM t WHERE a = ?", nullptr), 0u);
    Exec(3)->Free();
    auto* transaction = static_cast<TkrSqlStatement*>(NewStatement());
    const auto run = [&](std::u16string_view aText) {
        TkrAbstractCursor* none = nullptr;
        ASSERT_EQ(transaction->Prepare(stQuery, aText, nullptr), 0u);
        ASSERT_EQ(transaction->Exec(none, omReadOnly, nullptr), 0u);
    };
    run(u"START TRANSACTION");
    ASSERT_EQ(statement->Prepare(stQuery, u"SELECT a, s FROM t WHERE a = ?", nullptr), 0u);
    TkrAbstractCursor* inside = Exec(4);
    EXPECT_NE(RootOf(inside)->Name(), kept);
    EXPECT_EQ(RowsOf(inside), (std::vector<std::string>{"4,s0"}));
    run(u"ROLLBACK");
    EXPECT_NE(RowsOf(inside), (std::vector<std::string>{"8,s0", "9,s1"})) << "read after the rollback";
    inside->Free();
    transaction->Free();
}

TEST_F(KeptResultTest, TheReplyDescribesTheResultAlikeEachTime) {
    FillT(9);
    Prepare(u"SELECT a, s FROM t WHERE a = ?");
    std::vector<uint8_t> first, again;
    Exec(2, &first)->Free();
    for (int32_t key : {3, 4}) {
        Exec(key, &again)->Free();
        // The cursor id (first four bytes) differs; the dictionary and the counts after it do not.
        ASSERT_EQ(again.size(), first.size());
        EXPECT_TRUE(std::equal(first.begin() + 4, first.end(), again.begin() + 4)) << key;
    }
}

}  // namespace
}  // namespace kr
