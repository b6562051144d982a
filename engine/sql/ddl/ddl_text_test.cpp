// CREATE TABLE from SQL text: the compiled node, the column types as read, the refusals of the text and
// of execution, and data definition inside ATOMIC blocks and open transactions.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "engine/dictionary/data_dictionary.h"
#include "engine/dictionary/field_descriptors.h"
#include "engine/dictionary/validation_descriptors.h"
#include "engine/server/engine_extenders.h"
#include "engine/server/root_table.h"
#include "engine/server/server_table_cursor.h"
#include "engine/sql/builder/sql_builder.h"
#include "engine/sql/ddl/ddl_create_table.h"
#include "engine/sql/ddl/ddl_test_support.h"
#include "engine/sql/proxy/sql_proxy_test_support.h"
#include "engine/sql/tree/sql_context.h"
#include "engine/sql/tree/tree_test_support.h"
#include "engine/storage/deadline.h"

namespace kr {
namespace {

using namespace kr::test_sql;

// Adds two shortcuts to the shared fixture: one fixes the node type to CREATE TABLE, the other
// runs a list of texts that must all fail on their CHECK conditions. Each test gets its own
// fixture object, and what a test creates stays visible to its later statements, so the order of
// statements within a test matters.
class CreateTableTextTest : public DdlFixture {
  protected:
    // The CREATE TABLE node of a one-statement text (the compiled text stays with the fixture).
    TkrSqlCREATETABLE& Compiled(std::u16string_view aText) {
        // The base class has to be named, since this method hides the template of the same name.
        return DdlFixture::Compiled<TkrSqlCREATETABLE>(aText);
    }
    // Each text, creating table u, is refused for an invalid CHECK condition and creates nothing.
    void ExpectInvalidChecks(std::initializer_list<const char16_t*> aTexts) {
        for (const char16_t* text : aTexts) {
            SCOPED_TRACE(os::Utf16ToUtf8(text));
            const std::u16string message = Run(text);
            // Only the start and end are compared, because the condition quoted between them
            // differs from text to text.
            EXPECT_TRUE(message.starts_with(u"The check condition \"") && message.ends_with(u"\" is invalid"))
                << os::Utf16ToUtf8(message);
        }
        // One look after the loop is enough: every text names table u, so a table left by any of
        // them would show here.
        EXPECT_FALSE(Proxy->TableExists(u"u", u""));
    }
};

TEST_F(CreateTableTextTest, ColumnTypesAsRead) {
    auto& t = Compiled(
        u"CREATE TABLE t (a NUMERIC, b NUMERIC(20,2), c DECIMAL(17,0), d MONEY, e CHAR(10), f VARCHAR, "
        u"g NATIONAL CHARACTER VARYING(5), h AUTOINC(100, 5), i BLOB(100), j DOUBLE PRECISION, k TIMESTAMP, "
        u"l CHARACTER LARGE OBJECT, m NCHAR(3))");
    // One row for each column, in the order of the text. NUMERIC alone becomes krtBCD, while
    // DECIMAL(17,0) already needs krtFmtBCD although it has no decimals. For text columns the last
    // number is 1 for the fixed-length forms CHAR and NCHAR and 0 for the varying ones. VARCHAR
    // without a length gets size 1, and the 100 of BLOB(100) is not kept as a size.
    struct Expect {
        TkrFieldType Type;
        int32_t Size, Decimals;
    } expected[] = {{krtBCD, 16, 0},       {krtFmtBCD, 20, 2},     {krtFmtBCD, 17, 0},
                    {krtCurrency, 16, 4},  {krtNullString, 10, 1}, {krtNullString, 1, 0},
                    {krtWideString, 5, 0}, {krtAutoInc, 0, 0},     {krtBlob, 0, 0},
                    {krtDouble, 0, 0},     {krtDateTime, 0, 0},    {krtBlobMemo, 0, 0},
                    {krtWideString, 3, 1}};
    // Has to stop the test on a mismatch, because the loop indexes the array by element number.
    ASSERT_EQ(t.ElementCount(), int32_t(std::size(expected)));
    for (int32_t i = 0; i < t.ElementCount(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(t.GetElement(i)->FDataType, expected[i].Type);
        EXPECT_EQ(t.GetElement(i)->FSize, expected[i].Size);
        EXPECT_EQ(t.GetElement(i)->FDecimalPlaces, expected[i].Decimals);
    }
    // The two arguments of AUTOINC go to the start and step fields; the size of that column stays
    // 0.
    EXPECT_EQ(t.GetElement(7)->FIncStart, 100);
    EXPECT_EQ(t.GetElement(7)->FIncStep, 5);
}

TEST_F(CreateTableTextTest, ClausesConstraintsAndReferencesAsRead) {
    auto& t = Compiled(
        u"CREATE TABLE db.t DESCRIPTION 'people' BLOCK SIZE 16 GROWSIZE 2 "
        u"(id INT CONSTRAINT pk PRIMARY KEY, parent INT REFERENCES t (id) ON DELETE CASCADE, "
        u"code CHAR(4) NOT NULL UNIQUE, CONSTRAINT u2 UNIQUE (parent, code), "
        u"FOREIGN KEY (code) REFERENCES other, LIKE src)");
    EXPECT_EQ(t.TableNameStr(), u"t");
    EXPECT_EQ(t.FDatabaseName.Get(), u"db");
    EXPECT_EQ(t.FTableDescription.Get(), u"people");
    EXPECT_EQ(t.FBlockSize, 16);
    EXPECT_EQ(t.FGrowSize, 2);
    // The text gives no initial size, so this is the value the node has by itself.
    EXPECT_EQ(t.FInitialSize, 4);
    // The text lists six items but only three are columns. The two table constraints are counted
    // below, and the LIKE item is in neither list.
    ASSERT_EQ(t.ElementCount(), 3);
    EXPECT_TRUE(t.GetElement(0)->FPrimaryKey);
    // PRIMARY KEY makes the column required without a NOT NULL in the text.
    EXPECT_TRUE(t.GetElement(0)->FRequired);
    EXPECT_EQ(t.GetElement(0)->FConstraintNamePrimary.Get(), u"pk");
    const TkrSqlTableElement& parent = *t.GetElement(1);
    EXPECT_TRUE(parent.FForeignKey);
    EXPECT_EQ(parent.FForeignKeyTable.Get(), u"t");
    EXPECT_EQ(parent.FForeignKeyColumn->ColumnNameStr(), u"id");
    EXPECT_EQ(parent.FDeleteAction, raCascade);
    // Only ON DELETE is written, so the update action stays at RESTRICT.
    EXPECT_EQ(parent.FUpdateAction, raRestrict);
    EXPECT_TRUE(t.GetElement(2)->FRequired);
    EXPECT_TRUE(t.GetElement(2)->FUniqueKey);
    ASSERT_EQ(t.ConstraintCount(), 2);
    // Table constraints keep the order of the text, and the UNIQUE written on the code column is
    // not among them.
    EXPECT_EQ(t.GetConstraint(0)->Kind(), ckUnique);
    EXPECT_EQ(t.GetConstraint(0)->FName.Get(), u"u2");
    EXPECT_EQ(t.GetConstraint(0)->ColumnCount(), 2);
    EXPECT_EQ(t.GetConstraint(1)->Kind(), ckForeignKey);
    EXPECT_EQ(t.GetConstraint(1)->FUpdateAction, raRestrict);  // no ON clauses: RESTRICT
    EXPECT_EQ(t.GetConstraint(1)->FDeleteAction, raRestrict);
}

TEST_F(CreateTableTextTest, LiteralDefaults) {
    auto& t = Compiled(
        u"CREATE TABLE t (a INT DEFAULT -5, b VARCHAR(5) DEFAULT 'x' 'y', c FLOAT DEFAULT 1.5, "
        u"d DATE DEFAULT CURRENT_DATE)");
    // Adjacent string literals join, so 'x' 'y' becomes xy. CURRENT_DATE is no literal: its type
    // is dtDate, and its value, asked for without a context, is Null.
    const os::Variant expected[] = {os::Variant::FromInt64(-5), os::Variant(u"xy"), os::Variant(1.5),
                                    os::Variant::Null()};
    for (int32_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(t.GetElement(i)->FDefaultType, i < 3 ? dtLiteral : dtDate);
        EXPECT_EQ(t.GetElement(i)->GetActualDefaultValue(nullptr), expected[i]);
    }
    EXPECT_EQ(t.GetElement(0)->ToString(), u" a INT DEFAULT  -5");
    auto streamed = test::StreamedCopy(t, nullptr);
    EXPECT_TRUE(streamed->Equals(t));
    // The text above was only compiled, so table t does not exist yet and can be created here.
    EXPECT_EQ(Run(u"CREATE TABLE t (a INT DEFAULT 7, b VARCHAR(5) DEFAULT 'x')"), u"(nothing raised)");
}

TEST_F(CreateTableTextTest, RefusalsOfTheText) {
    // Positions count from 1: in the first text the number starts at the 24th character.
    // 4294967297 is 2^32 + 1 and would turn into 1 if it were cut to 32 bits. 3000000000 fits an
    // unsigned 32-bit number but lies above 2147483647, the largest signed one.
    struct Case {
        std::u16string Text, Message;
    } cases[] = {
        {u"CREATE TABLE t (a CHAR(4294967297))", u"Value out of range at line 1, pos 24"},
        {u"CREATE TABLE t BLOCKSIZE 99999999999 (a INT)", u"Value out of range at line 1, pos 26"},
        {u"CREATE TABLE t (a NUMERIC(3000000000, 2))", u"Value out of range at line 1, pos 27"},
        {u"CREATE VIEW v AS SELECT a FROM t", u"Statement not supported yet: CREATE VIEW at line 1, pos 1"},
        {u"CREATE GLOBAL TEMPORARY TABLE #t (a INT)",
         u"The name of a global temporary table must start with a ### prefix"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(os::Utf16ToUtf8(c.Text));
        // Compiling alone has to raise these; nothing is executed.
        EXPECT_EQ(RaisedMessage([&] { krCompileSql(c.Text); }), c.Message);
    }
}

TEST_F(CreateTableTextTest, ExecutionCreatesTheTableOrRefusesBeforeBuilding) {
    EXPECT_EQ(Run(u"CREATE TABLE t BLOCKSIZE 12 (a INT)"), u"Invalid block size specified for CREATE TABLE");
    EXPECT_EQ(Run(u"CREATE TABLE t (a INT PRIMARY KEY, b INT, PRIMARY KEY (b))"),
              u"Only one primary key definition may exist per table");
    // Both refusals came before a table was made, which also leaves the name free for the next
    // statement.
    EXPECT_FALSE(Proxy->TableExists(u"t", u""));
    // The third column refers to the table being created, so the key has to accept a table that
    // does not exist beforehand.
    EXPECT_EQ(Run(u"CREATE TABLE t (a INT PRIMARY KEY, b VARCHAR(20), parent INT REFERENCES t (a))"),
              u"(nothing raised)");
    auto table = Open(u"t");
    ASSERT_EQ(table->FieldCount(), 3);
    EXPECT_EQ(table->FieldC(1)->GetSize(), 20);
    // A null parent refers to no row and passes the key.
    Insert(*table, {os::Variant(1), os::Variant(u"x"), os::Variant::Null()});
    table->Insert();
    table->FieldC(0)->SetValue(os::Variant(2));
    table->FieldC(2)->SetValue(os::Variant(7));  // no row 7
    // The refusal comes back as a code, not as an exception. The table holds only the row with key
    // 1, so parent 7 finds nothing.
    EXPECT_NE(table->Post(true), 0u);
}

TEST_F(CreateTableTextTest, CopyShapeBuildsTheTableFromTheQuery) {
    ASSERT_EQ(Run(u"CREATE TABLE s (x INT, y VARCHAR(10))"), u"(nothing raised)");
    auto s = Open(u"s");
    for (int32_t i = 1; i <= 5; ++i) Insert(*s, {os::Variant(i), os::Variant(u"v" + os::IntToStr(i))});
    s.reset();
    // This node is compiled, copied and compared but never run. The reference stays valid when
    // more texts are compiled, because the fixture's list holds pointers and only those move when
    // it grows.
    auto& copy = Compiled(u"CREATE TABLE c (k, label) AS (SELECT x, y FROM s WHERE x > 2) WITH NO DATA");
    EXPECT_TRUE(copy.FEmptySubQuery);
    auto streamed = test::StreamedCopy(copy, nullptr);
    EXPECT_TRUE(streamed->Equals(copy));
    // The query is the same and only the list of new column names is gone, so that list has to
    // count in the comparison.
    EXPECT_FALSE(
        streamed->Equals(Compiled(u"CREATE TABLE c AS (SELECT x, y FROM s WHERE x > 2) WITH NO DATA")));

    // The source rows are 1 to 5, so x > 2 leaves three of them. In the last case one name stands
    // for two columns: y becomes k, and x keeps its own name.
    struct Case {
        std::u16string Text, Table;
        std::vector<std::u16string> Names;
        int32_t Rows;
    } cases[] = {
        {u"CREATE TABLE e AS (SELECT x, y FROM s) WITH NO DATA", u"e", {u"x", u"y"}, 0},
        {u"CREATE TABLE d (k, label) AS (SELECT x, y FROM s WHERE x > 2) WITH DATA",
         u"d",
         {u"k", u"label"},
         3},
        {u"CREATE TABLE d2 (k) AS (SELECT y, x FROM s) WITH DATA", u"d2", {u"k", u"x"}, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(os::Utf16ToUtf8(c.Text));
        ASSERT_EQ(Run(c.Text), u"(nothing raised)");
        auto t = Open(c.Table);
        // Stops before the names are compared, so the index stays inside the list.
        ASSERT_EQ(t->FieldCount(), int32_t(c.Names.size()));
        for (int32_t i = 0; i < t->FieldCount(); ++i) EXPECT_EQ(t->FieldC(i)->Name(), c.Names[size_t(i)]);
        EXPECT_EQ(t->GetRecordCount(), uint32_t(c.Rows));
    }
    auto d = Open(u"d");
    ASSERT_TRUE(d->First());
    // The first row that passes x > 2 is 3, with its label v3: both values come from the same
    // source row.
    EXPECT_EQ(d->FieldC(0)->GetValue().AsInt32(), 3);
    EXPECT_EQ(d->FieldC(1)->GetValue().AsString(), u"v3");

    // Position 14 is where the table name starts in the text; in the next text position 34 is the
    // start of nosuch.
    EXPECT_EQ(Run(u"CREATE TABLE d AS (SELECT x FROM s) WITH DATA"),
              u"Error  at line 1, pos 14: A table named \"d\" already exists in the target database");
    EXPECT_EQ(Run(u"CREATE TABLE f AS (SELECT x FROM nosuch) WITH DATA"),
              u"Error in statement: Unable to open table: \"nosuch\" at line 1, pos 34");
    EXPECT_EQ(Run(u"CREATE TABLE f AS (SELECT x INTO g FROM s) WITH DATA"),
              u"\"INTO\" cannot be used in this context");
    // Neither the target of the failed copies nor the table named after INTO may be left behind.
    EXPECT_FALSE(Proxy->TableExists(u"f", u""));
    EXPECT_FALSE(Proxy->TableExists(u"g", u""));
}

// Text columns copied as they are stored (no padding, same code page) and those converted (CHAR, padded)
// keep every value: NULL, empty, full, with trailing blanks and outside ASCII; the unpadded ones keep their
// stored bytes too.
TEST_F(CreateTableTextTest, CopyKeepsTextValuesOfEveryForm) {
    // Column d differs from b by the extra 1, which marks it as fixed-length text as in the column
    // types read above.
    Create(u"s", {{u"a", krtShortString, 5},
                  {u"b", krtNullString, 5},
                  {u"c", krtWideString, 3},
                  {u"d", krtNullString, 4, 1},
                  {u"k", krtInt32}});
    auto s = Open(u"s");
    const os::Variant null = os::Variant::Null();
    const std::vector<std::vector<os::Variant>> rows = {
        {os::Variant(u"abcde"), os::Variant(u"vwxyz"), os::Variant(u"xyz"), os::Variant(u"abcd"),
         os::Variant(1)},
        {os::Variant(u""), os::Variant(u""), os::Variant(u""), os::Variant(u""), os::Variant(2)},
        {null, null, null, null, os::Variant(3)},
        {os::Variant(u"a "), os::Variant(u"b  "), os::Variant(u"c "), os::Variant(u"d "), os::Variant(4)},
        {os::Variant(u"\u00e9\u20ac"), os::Variant(u"\u00fc"), os::Variant(u"\u4e2d\u6587"),
         os::Variant(u"\u00e9"), os::Variant(5)},
    };
    for (const auto& row : rows) Insert(*s, row);
    // Taken before the copies run, so both are held against the source as it was filled.
    const std::vector<std::string> expected = Rows(*s);
    // The keys run from 1 to 5, so k > 0 drops no row. The condition changes only the query, and
    // both copies must hold the same rows.
    for (const char16_t* text : {u"CREATE TABLE c AS (SELECT a, b, c, d, k FROM s) WITH DATA",
                                 u"CREATE TABLE w AS (SELECT a, b, c, d, k FROM s WHERE k > 0) WITH DATA"}) {
        SCOPED_TRACE(os::Utf16ToUtf8(text));
        ASSERT_EQ(Run(text), u"(nothing raised)");
    }
    for (const char16_t* name : {u"c", u"w"}) {
        SCOPED_TRACE(os::Utf16ToUtf8(name));
        auto copy = Open(name);
        EXPECT_EQ(Rows(*copy), expected);
        // Byte comparison makes sense only when both tables lay out their records alike.
        ASSERT_EQ(copy->FieldsDescriptor().RecordLength(), s->FieldsDescriptor().RecordLength());
        bool more = s->First();
        // Both cursors step together, so row by row the same record is compared. That both hold
        // equally many rows was settled by the comparison above.
        for (bool copied = copy->First(); copied && more; copied = copy->Next(), more = s->Next())
            for (int32_t i = 0; i < 3; ++i) {
                // Stops before d, the padded column, whose values were compared above but whose
                // bytes are not.
                const TkrSqlFieldProxy& from = *s->FieldC(i);
                const TkrSqlFieldProxy& to = *copy->FieldC(i);
                ASSERT_EQ(to.IsNull(), from.IsNull());
                // A null field has no value to compare, so its buffer is not looked at.
                if (!from.IsNull()) {
                    EXPECT_EQ(0, std::memcmp(to.GetFieldBuffer(), from.GetFieldBuffer(),
                                             static_cast<size_t>(from.FieldBufferLength())))
                        << "field " << i;
                }
            }
    }
}

// Refuses every record insert into the database's tables of one name: it joins each cursor the database
// opens on such a table and vetoes the insert before it is stored. Asked for eaTableDelete too, it
// refuses every table delete of the database with 10241.
class InsertRefuser : public TkrBaseEngineExtender {
  public:
    // The action set decides which notifications arrive. An object made for child creation alone
    // never refuses an insert itself; it only plants others that do.
    InsertRefuser(TkrExtendableServerObject* aObject, std::u16string aTable, TkrEngineActions aActions)
        : TkrBaseEngineExtender(nullptr, aObject, aActions), fTable(std::move(aTable)) {}
    uint32_t Notify(TkrEngineAction aAction, bool aBefore, TkrNotifyArgs aArgs) override {
        // A nonzero answer before the action vetoes it. The notification after it gets 0, since
        // there is nothing left to refuse then.
        if (aAction == eaRecordInsert) return aBefore ? DBIERR_NOTSUFFTABLERIGHTS : 0;
        if (aAction == eaTableDelete) return aBefore ? DBIERR_NOTSUPPORTED : 0;
        if (aAction != eaChildCreate || aArgs.empty()) return 0;
        // The first argument can hold another type, and a created child can be something other
        // than a table cursor. Both cases end as a null cursor and are let through.
        const auto* object = std::get_if<os::Persistent*>(&aArgs[0]);
        auto* cursor = object != nullptr ? dynamic_cast<TkrServerTableCursor*>(*object) : nullptr;
        // The new object listens for record inserts only, so it does not react to children of the
        // cursor.
        if (cursor != nullptr && cursor->Table() != nullptr &&
            os::CaseFoldEquals(cursor->Table()->NameInScope(), fTable))
            new InsertRefuser(cursor, fTable, krEngineActionBit(eaRecordInsert));  // the cursor owns it
        return 0;
    }

  private:
    const std::u16string fTable;
};

TEST_F(CreateTableTextTest, FailedCopyTakesItsTableAwayAndMayRunAgain) {
    ASSERT_EQ(Run(u"CREATE TABLE s (x INT, y VARCHAR(10))"), u"(nothing raised)");
    auto s = Open(u"s");
    for (int32_t i = 1; i <= 5; ++i) Insert(*s, {os::Variant(i), os::Variant(u"v" + os::IntToStr(i))});
    s.reset();
    // Counts files by name without extension, so each file that belongs to the table is found,
    // whatever its kind.
    const auto tableFiles = [&](std::string_view aStem) {
        int32_t count = 0;
        for (const auto& entry : std::filesystem::directory_iterator(Dir.Path()))
            count += entry.path().stem() == aStem;
        return count;
    };

    const std::u16string copy = u"CREATE TABLE d (k, label) AS (SELECT x, y FROM s WHERE x > 2) WITH DATA";
    auto refuser = std::make_unique<InsertRefuser>(Db, u"d", krEngineActionBit(eaChildCreate));
    // The copy fails on its first insert, when the new table already exists, so this covers the
    // removal of a table that has been built.
    EXPECT_EQ(RunCode(copy), DBIERR_NOTSUFFTABLERIGHTS) << "the copy's own error is the one reported";
    // Has to go before the text runs again, or the second copy would be refused as well.
    refuser.reset();
    EXPECT_FALSE(Proxy->TableExists(u"d", u""));
    // Looks at the folder as well as the catalog, because a leftover file need not show as a
    // table.
    EXPECT_EQ(tableFiles("d"), 0);

    // The very same text succeeds now, which it could not if anything of the first try stood in
    // the way.
    ASSERT_EQ(Run(copy), u"(nothing raised)");
    auto d = Open(u"d");
    EXPECT_EQ(Rows(*d), (std::vector<std::string>{"3,v3", "4,v4", "5,v5"}));

    // The table cannot be dropped either: the copy's refusal is still the error reported.
    refuser = std::make_unique<InsertRefuser>(
        Db, u"e", krEngineActionBit(eaChildCreate) | krEngineActionBit(eaTableDelete));
    EXPECT_EQ(RunCode(u"CREATE TABLE e AS (SELECT x FROM s) WITH DATA"), DBIERR_NOTSUFFTABLERIGHTS);
    refuser.reset();
    // The drop was refused, so the table stays; that is the price of reporting the first error
    // instead of the second.
    EXPECT_TRUE(Proxy->TableExists(u"e", u""));
}

// The deadlines' clock: it stands still until a file of the watched table shows in the watched folder,
// then it is an hour on, past any deadline, so that the copy into that table runs out of time.
std::filesystem::path gWatchedFolder;
// The clock is installed as a plain function without arguments, so what it watches has to live
// outside it.
std::string gWatchedTable;
// The first reading is 1000000 and the later one 4600000. With the limit of 60000 set in the test,
// the deadline lies near 1060000, so the second reading is well past it. A folder that cannot be
// read counts as one without the table.
uint64_t TicksPastOnceTheTableExists() noexcept {
    constexpr uint64_t kStart = 1000000;
    std::error_code error;
    for (std::filesystem::directory_iterator entry(gWatchedFolder, error), end; !error && entry != end;
         entry.increment(error))
        if (entry->path().stem() == gWatchedTable) return kStart + 3600000;
    return kStart;
}

TEST_F(CreateTableTextTest, CopyOutOfTimeTakesItsTableAwayToo) {
    ASSERT_EQ(Run(u"CREATE TABLE s (x INT, y VARCHAR(10))"), u"(nothing raised)");
    auto s = Open(u"s");
    for (int32_t i = 1; i <= 100; ++i) Insert(*s, {os::Variant(i), os::Variant(u"v" + os::IntToStr(i))});
    s.reset();
    const std::u16string copy = u"CREATE TABLE d AS (SELECT x, y FROM s) WITH DATA";
    // Both have to be set before the clock is installed, because each reading uses them.
    gWatchedFolder = Dir.Path();
    gWatchedTable = "d";
    const TkrTickSource previous = krSetDeadlineTickSource(&TicksPastOnceTheTableExists);
    krSetThreadDeadline(60000, true);
    krHoldThreadDeadline();  // as a statement's execution holds it
    // The results are only stored here and are checked after the hold, the limit and the clock are
    // back to normal, so a failed check cannot leave them behind for other tests.
    const uint32_t code = RunCode(copy);
    // Asked while the clock still follows the watched folder, before anything is restored.
    const bool left = Proxy->TableExists(u"d", u"");
    krReleaseDeadlineHold();
    krSetThreadDeadline(0, true);
    krSetDeadlineTickSource(previous);
    EXPECT_EQ(code, 15461u);
    EXPECT_FALSE(left) << "the drop after the copy runs out of time too";
    // Without a limit the same text copies all 100 rows, so the failure above came from the time
    // alone.
    ASSERT_EQ(Run(copy), u"(nothing raised)");
    EXPECT_EQ(Open(u"d")->GetRecordCount(), 100u);
}

TEST_F(CreateTableTextTest, LikeItemsCopyTheFieldsWhereTheyStand) {
    ASSERT_EQ(Run(u"CREATE TABLE s (x INT DEFAULT 7 NOT NULL, y VARCHAR(10), z AUTOINC)"),
              u"(nothing raised)");
    ASSERT_EQ(Run(u"CREATE TABLE s2 (w AUTOINC, v DATE DEFAULT CURRENT_DATE)"), u"(nothing raised)");
    ASSERT_EQ(Run(u"CREATE TABLE t (a INT, LIKE s, b INT, LIKE s2, PRIMARY KEY (b), UNIQUE (y))"),
              u"(nothing raised)");
    auto t = Open(u"t");
    // The order is that of the items: a, then x, y, z from s, then b, then w, v from s2. x is
    // required through the NOT NULL of its source, b through the primary key of the new table. z
    // gives up its AutoInc type and becomes a plain krtWord32.
    struct Field {
        std::u16string Name;
        TkrFieldType Type;
        bool Required;
    } expected[] = {{u"a", krtInt32, false},  {u"x", krtInt32, true}, {u"y", krtNullString, false},
                    {u"z", krtWord32, false}, {u"b", krtInt32, true}, {u"w", krtAutoInc, false},
                    {u"v", krtDate, false}};
    // One column, three from s, one more and two from s2 make seven.
    ASSERT_EQ(t->FieldCount(), 7);
    for (int32_t i = 0; i < 7; ++i) {
        const TkrSqlFieldProxy& field = *t->FieldC(i);
        EXPECT_EQ(field.Name(), expected[i].Name);
        EXPECT_EQ(field.GetRealType(), expected[i].Type) << i << " (one AutoInc survives: the later item's)";
        EXPECT_EQ(field.Descriptor()->Required(), expected[i].Required) << i;
    }
    EXPECT_EQ(t->FieldC(2)->GetSize(), 10);
    // The keys are on the fields they name, after the LIKE fields before them.
    TkrIndexDups dups{};
    bool filtered = false;
    int32_t keyFields = 0;
    TkrSqlIndexSegmentInfoArray segments;
    std::u16string constraint;
    ASSERT_TRUE(t->HasDefaultIndex());
    t->GetIndexProperties(t->DefaultIndex(), dups, filtered, keyFields, segments, constraint);
    ASSERT_EQ(keyFields, 1);
    // Field numbers start at 0 here: a, x, y and z take 0 to 3, so b is 4. Counted without the
    // LIKE fields it would be 1.
    EXPECT_EQ(segments[0].FieldNo, 4);
    // y comes from a LIKE item, so the constraint can be resolved only after those fields are in
    // place.
    EXPECT_TRUE(t->HasUniqueKeyOn({u"y"}, true));
    // Defaults travel with the fields; the source's keys do not.
    Insert(*t, {os::Variant(1), os::Variant::Null(), os::Variant(u"k"), os::Variant::Null(), os::Variant(2)});
    // Empties the record first, so that only b is set and the other values have to come from the
    // defaults.
    t->NullRecord();
    t->Insert();
    t->FieldC(4)->SetValue(os::Variant(3));
    ASSERT_EQ(t->Post(true), 0u);
    t->SetIndex(t->DefaultIndex());
    // Narrows the primary key index to b = 3, so that the first row is the one just posted and not
    // the earlier one.
    t->SetRange1(os::Variant(3));
    ASSERT_TRUE(t->First());
    EXPECT_EQ(t->FieldC(1)->GetValue().AsString(), u"7");
    EXPECT_FALSE(t->FieldC(6)->GetValue().IsEmptyOrNull()) << "the current date";

    EXPECT_EQ(Run(u"CREATE TABLE u (a INT, LIKE nosuch)"),
              u"Error in statement: Unable to open table: \"nosuch\"");
    EXPECT_EQ(Run(u"CREATE TABLE u (a INT,\n  b AUTOINC(0, 1))"),
              u"AutoInc start needs to be larger than 0 at line 2, pos 3");
    EXPECT_FALSE(Proxy->TableExists(u"u", u""));
}

// The CHECK conditions compile against the columns of the new table, those of LIKE items included, with
// the SQL engine's own statement class. Columns read by a sub-query, and the tables it reads, are bound
// when the check first runs, so a CHECK naming a missing table still lets its table be made and opened.
TEST_F(CreateTableTextTest, CheckConditionsMustCompileAgainstTheNewColumns) {
    // Has to live as long as the test runs statements, since its destructor takes the classes out
    // again if it had put them in.
    const EngineCheckStatements checks;
    ASSERT_EQ(Run(u"CREATE TABLE s (x INT)"), u"(nothing raised)");
    // Covers a column of a LIKE item (x, also quoted), the table's own name in another case (T.a),
    // the OLD$ form, a function call, and a sub-query over a table that does not exist.
    EXPECT_EQ(Run(u"CREATE TABLE t (a INT CHECK (a > 0), b INT, m BLOB CHECK (m IS NOT NULL), LIKE s,"
                  u" CONSTRAINT c CHECK (b > x AND T.a <> OLD$b AND ABS(\"x\") < 9),"
                  u" CONSTRAINT d CHECK (a IN (SELECT nosuch FROM nowhere)))"),
              u"(nothing raised)");
    auto t = Open(u"t");
    const auto* validations = static_cast<const TkrFieldsValidationsDescriptor*>(
        t->Cursor()->ac_GetDictionary()->FieldsDescriptor().Validations());
    ASSERT_NE(validations, nullptr);
    // Two conditions written on columns, a and m, and two named constraints, c and d.
    EXPECT_EQ(validations->ValidationCount(), 4);
    t.reset();
    // The unknown name stands in a different place each time: alone, after a valid part,
    // qualified, in a function call, in the ELSE branch, beside a valid sub-query and behind OLD$.
    // Each place has to be searched for this to hold.
    ExpectInvalidChecks({
        u"CREATE TABLE u (a INT CHECK (nosuch > 0))",
        u"CREATE TABLE u (a INT, CONSTRAINT c CHECK (a > 0 AND x < 1))",  // x is s's, not u's
        u"CREATE TABLE u (a INT CHECK (u.nosuch > 0))",
        u"CREATE TABLE u (a INT CHECK (ABS(nosuch) > 0))",
        u"CREATE TABLE u (a INT CHECK (CASE WHEN a > 0 THEN 1 ELSE nosuch END = 1))",
        u"CREATE TABLE u (a INT CHECK (EXISTS (SELECT x FROM s) OR nosuch = 1))",
        u"CREATE TABLE u (a INT CHECK (OLD$nosuch IS NULL))",
    });
}

// Outside its sub-queries a CHECK reads the new table's columns, unqualified or qualified with its name.
TEST_F(CreateTableTextTest, CheckColumnsQualifiedWithAnotherNameAreRefused) {
    const EngineCheckStatements checks;
    // The name matches without regard to case and also when it is quoted.
    EXPECT_EQ(Run(u"CREATE TABLE v (a INT CHECK (V.a > 0), CONSTRAINT c CHECK (\"v\".a < 9 AND a <> 3))"),
              u"(nothing raised)");
    // Table v exists by now and has a column a, yet v.a is refused in a check of table u: the
    // qualifier must name the table being created.
    ExpectInvalidChecks({u"CREATE TABLE u (a INT CHECK (zz.a > 0))",
                         u"CREATE TABLE u (a INT, CONSTRAINT c CHECK (a > 0 AND v.a < 1))"});
}

TEST_F(CreateTableTextTest, DataDefinitionInsideAtomicBlocksAndOpenTransactions) {
    // The statement's direct parent is a plain block; the atomic one is a level above it.
    EXPECT_EQ(Run(u"BEGIN ATOMIC BEGIN CREATE TABLE t (a INT); END; END"),
              u"DDL statements not allowed in ATOMIC blocks");
    EXPECT_FALSE(Proxy->TableExists(u"t", u""));
    // The statement's own temporary table is not data definition.
    EXPECT_EQ(Run(u"BEGIN ATOMIC CREATE TABLE \"#t\" (a INT); END"), u"(nothing raised)");

    ASSERT_EQ(Run(u"CREATE TABLE kept (a INT)"), u"(nothing raised)");
    auto kept = Open(u"kept");
    // Table kept had to be created before this, because data definition is refused from here on.
    ASSERT_EQ(Proxy->StartTransaction(false, false, false), 0u);
    Insert(*kept, {os::Variant(1)});
    EXPECT_EQ(Run(u"CREATE TABLE t (a INT)"), u"DDL statements cannot execute while a transaction is active");
    EXPECT_FALSE(Proxy->TableExists(u"t", u""));
    // The option in front of the text applies to this statement, which then runs although the
    // transaction was open.
    EXPECT_EQ(Run(u"#OPT ::statement::AUTOCOMMITONDDL = '1' CREATE TABLE t (a INT)"), u"(nothing raised)");
    EXPECT_TRUE(Proxy->TableExists(u"t", u""));
    // Comes after the commit that the statement made, so it cannot take the inserted row back.
    Proxy->AbortTransaction();
    // The row written before the statement was committed first.
    EXPECT_EQ(Rows(*kept), std::vector<std::string>{"1"});
}

}  // namespace
}  // namespace kr
