/*
 * Runs a SQL table proxy against small real tables and checks how it picks, ranges, describes,
 * adds and drops indexes. Each test creates its table through the fixture, opens a proxy, makes an
 * index active with SetIndex where order or ranges matter, and compares the rows read back as
 * text. Two kinds of index are covered: those stored with the table, and external ones added to an
 * open proxy, which live either in an index table or in memory. The tests of external indexes also
 * check that walking such an index still yields rows and record ids of the main table.
 */
#include <gtest/gtest.h>

#include "engine/dictionary/data_dictionary.h"
#include "engine/dictionary/indices_descriptors.h"
#include "engine/dictionary/key_descriptors.h"
#include "engine/sql/proxy/sql_proxy_test_support.h"
#include "engine/sql/proxy/sql_table_proxy.h"
#include "engine/sql/query/sql_row_range.h"

namespace kr {
namespace {

using namespace kr::test_sql;

// Adds one shared starting point to the proxy fixture: a filled table whose index is already
// active. Tests that need another shape create their own table instead.
class SqlTableProxyIndexesTest : public ProxyFixture {
  protected:
    // t(a INT, b INT, s VARCHAR(10)) with a plain index on (a, b), rows (1,1,x) (5,1,y) (5,2,z) (9,0,NULL).
    std::unique_ptr<TkrSqlTableProxy> Filled() {
        Create(u"t", {{u"a", krtInt32}, {u"b", krtInt32}, {u"s", krtNullString, 10}},
               {1, 0, 0, 0, 0, 1, 0, -1});
        auto table = Open(u"t");
        // The rows repeat a = 5 and b = 1 but never the pair, and hold a single NULL in s. Later
        // tests rely on this: a unique key on a must fail, while one on s can be built.
        Insert(*table, {os::Variant(1), os::Variant(1), os::Variant(u"x")});
        Insert(*table, {os::Variant(5), os::Variant(1), os::Variant(u"y")});
        Insert(*table, {os::Variant(5), os::Variant(2), os::Variant(u"z")});
        Insert(*table, {os::Variant(9), os::Variant(0), os::Variant::Null()});
        // Ranges and row order follow the active index, so callers can set a range on the returned
        // proxy at once.
        table->SetIndex(u"$SQL$INDEX#0");
        return table;
    }
};

TEST_F(SqlTableProxyIndexesTest, RangesOnTheActiveIndex) {
    auto table = Filled();
    EXPECT_EQ(table->GetSegments(), 2);
    // One value binds the leading segment alone, so both rows with a = 5 match whatever their b
    // is.
    table->SetRange1(os::Variant(5));
    EXPECT_EQ(Rows(*table), (std::vector<std::string>{"5,1,y", "5,2,z"}));
    // An empty start value leaves the low end open; the high end stops at 5 (included).
    table->SetRange({os::Variant()}, {os::Variant(5)}, 1, 1, true, true, 0);
    EXPECT_EQ(Rows(*table).size(), 3u);
    // More fields than the key has are cut to the key.
    table->SetRange({os::Variant(5), os::Variant(2), os::Variant(7)},
                    {os::Variant(9), os::Variant(0), os::Variant(7)}, 3, 3, true, false, 0);
    // After the cut the range runs from (5,2), included, to (9,0), excluded. Row (5,1) lies below
    // the low end and row (9,0) is the excluded high end itself, which leaves a single row.
    EXPECT_EQ(Rows(*table), (std::vector<std::string>{"5,2,z"}));
    table->ClearRange();
    EXPECT_EQ(Rows(*table).size(), 4u);
    // No row has a = 4, though keys exist on both sides of it, so an empty range is not confused
    // with one past the end of the data.
    table->SetRange1(os::Variant(4));
    EXPECT_TRUE(table->RangeIsEmpty());
    table->ClearRange();
    table->Cursor()->sbcSetToBegin();
    EXPECT_FALSE(table->RangeIsEmpty());
}

TEST_F(SqlTableProxyIndexesTest, DescribesItsIndexes) {
    auto table = Filled();
    // The outputs start with values that differ from the expected ones, so an output that
    // GetIndexProperties leaves untouched makes a check fail.
    TkrIndexDups dups = idNone;
    bool filtered = true;
    int32_t count = 0;
    TkrSqlIndexSegmentInfoArray segments;
    std::u16string constraint = u"x";
    table->GetIndexProperties(u"$SQL$INDEX#0", dups, filtered, count, segments, constraint);
    EXPECT_EQ(dups, idAll);
    EXPECT_FALSE(filtered);
    ASSERT_EQ(count, 2);
    // Field numbers count from zero: segment 1 of the key is column b, which is field 1.
    EXPECT_EQ(segments[1].FieldNo, 1);
    EXPECT_TRUE(segments[0].Ascending);
    EXPECT_FALSE(segments[0].IsTextKey);
    EXPECT_EQ(constraint, u"");
    // Column names match without regard to case, but their order counts: the index on (a, b) does
    // not serve as a key on (b, a).
    EXPECT_TRUE(table->HasKeyOn({u"A", u"b"}, 2));
    EXPECT_FALSE(table->HasKeyOn({u"b", u"a"}, 2));
    // The pairs in the data happen to be distinct, yet the answer is false: uniqueness comes from
    // the index definition, which admits duplicates, and not from the rows.
    EXPECT_FALSE(table->HasUniqueKeyOn({u"a", u"b"}, true));
    EXPECT_TRUE(table->IndexExists(u"$sql$index#0"));
    EXPECT_TRUE(table->IsSqlKey(1));
    EXPECT_FALSE(table->IsSqlKey(0));
}

TEST_F(SqlTableProxyIndexesTest, AddIndexBuildsKeysAndRefusesWhatItCannotHold) {
    auto table = Filled();
    // The old proxy has to go first. In a plain assignment the right side is evaluated before the
    // old pointer is released, so the exclusive open would run while the first proxy still held
    // the table.
    table.reset();
    table = Open(u"t", somWriteExclusive);
    // The first argument of the field definition is the field number, here 2 for column s. The
    // last argument of AddIndex is the constraint name, which is separate from the index name and
    // must itself be unique in the table.
    table->AddIndex(u"ByS", idNone, false, {TkrIndexFieldDef(2, true, true, 0, 0, nbTop)}, u"UQ_S");
    table->SetIndex(u"ByS");
    EXPECT_EQ(Rows(*table), (std::vector<std::string>{"9,0,<null>", "5,2,z", "5,1,y", "1,1,x"}))
        << "descending, NULL keys at the top";
    // The lookup goes from constraint name to index name and ignores case.
    EXPECT_EQ(table->IndexNameByProperty(u"uq_s", false), u"ByS");
    EXPECT_EQ(RaisedMessage([&] {
                  table->AddIndex(u"Other", idAll, false, {TkrIndexFieldDef(0, false, false, 0, 0, nbTop)},
                                  u"UQ_S");
              }),
              u"Constraint name already in use: \"UQ_S\"");
    // A unique key over a column with repeated values: the half-built index is dropped again.
    EXPECT_EQ(RaisedCode([&] {
                  // Column a holds 5 twice, so building the key runs into a violation partway
                  // through the rows.
                  table->AddIndex(u"ByA", idNone, false, {TkrIndexFieldDef(0, false, false, 0, 0, nbTop)},
                                  u"");
              }),
              DBIERR_KEYVIOL);
    EXPECT_FALSE(table->IndexExists(u"ByA"));
    table->AddIndex(u"Pk", idNull, true, {TkrIndexFieldDef(2, false, false, 0, 0, nbTop)}, u"");
    // Column b holds 1 twice, so this key could not be built in any case. Expecting the primary
    // key message shows that the check for an existing primary key comes before any key is built.
    EXPECT_EQ(RaisedMessage([&] {
                  table->AddIndex(u"Pk2", idNull, true, {TkrIndexFieldDef(1, false, false, 0, 0, nbTop)},
                                  u"");
              }),
              u"Table t already has a primary key");
    // The column-name form leaves large objects out; its refusals raise as the other form's do.
    table->AddIndex(u"ByAll", {u"a", u"s"}, idAll, false, true);
    EXPECT_TRUE(table->IndexExists(u"ByAll"));
    table->SetIndex(u"ByAll");
    EXPECT_EQ(Rows(*table), (std::vector<std::string>{"1,1,x", "5,1,y", "5,2,z", "9,0,<null>"}));
    // The same repeated 5 in column a, now through the column-name form: the error code is the
    // same and again no index remains.
    EXPECT_EQ(RaisedCode([&] { table->AddIndex(u"UniqueA", {u"a"}, idNone, false, false); }), DBIERR_KEYVIOL);
    EXPECT_FALSE(table->IndexExists(u"UniqueA"));
    EXPECT_EQ(RaisedMessage([&] {
                  table->AddIndex(u"Bad", std::vector<std::u16string>{u"nosuch"}, idAll, false, false);
              }),
              u"Error in AddIndex list. Unknown column:nosuch");
    table->DeleteIndex(u"ByAll");
    EXPECT_FALSE(table->IndexExists(u"ByAll"));

    table.reset();
    auto readOnly = Open(u"t", somReadOnly);
    EXPECT_EQ(RaisedCode([&] {
                  readOnly->AddIndex(u"X", idAll, false, {TkrIndexFieldDef(0, false, false, 0, 0, nbTop)},
                                     u"");
              }),
              DBIERR_TABLEREADONLY);
}

TEST_F(SqlTableProxyIndexesTest, KeyWidthAgainstTheBlockSizeIsStrict) {
    // A ByteArray key field takes its bytes as they are: a 33-byte key is measured as 36.
    Create(u"w", {{u"k32", krtByteArray, 32}, {u"k33", krtByteArray, 33}, {u"wide", krtByteArray, 1000}});
    auto table = Open(u"w", somWriteExclusive);
    // The limit is read from the table's own dictionary, so the expected results follow the block
    // size in use instead of assuming one.
    const int32_t usable =
        table->Cursor()->ac_GetDictionary()->FilesDescriptor().FileDescriptor(0).UsableBlockSize();
    // The larger of two needs counts. For a key length of 36 without duplicates they are 4 * 36 +
    // 60 = 204 and 3 * 44 + 40 = 172, so 204 is the result. From a length of 5 upwards the first
    // term is the larger one, with or without the extra 32 bytes.
    const auto needed = [](int64_t aLength, bool aDups) {
        return std::max<int64_t>(4 * aLength + 60 + (aDups ? 32 : 0), 3 * (aLength + 8) + 40);
    };
    const auto fits = [&](int32_t aField, TkrIndexDups aDups) {
        // The descriptor is only a probe: it is measured and then destroyed when the lambda
        // returns, without being added to the table. Its key descriptor must be a
        // TkrCompKeyDescriptor, since static_cast does not check that.
        std::unique_ptr<TkrIndexDescriptor> index = TkrIndexDescriptor::CreateStandalone(9, u"Probe", 0);
        index->SetDups(aDups);
        static_cast<TkrCompKeyDescriptor&>(index->KeyDescriptor()).Add(aField);
        return table->IndexFitsBlockSize(*index);
    };
    EXPECT_TRUE(fits(0, idNone));
    EXPECT_TRUE(fits(1, idNone));
    // 1000 bytes (+ a null flag byte, rounded to 1004) need 4076 bytes unique, 4108 with duplicates.
    const int64_t wide = 1004;
    // The comparison is strict: a key whose need equals the usable size exactly does not fit.
    EXPECT_EQ(fits(2, idNone), needed(wide, false) < usable);
    EXPECT_EQ(fits(2, idAll), needed(wide, true) < usable);
    EXPECT_TRUE(needed(wide, true) >= usable || needed(wide, false) < usable);

    // The column-name form refuses a key that does not fit aloud instead of leaving the table without it.
    Create(u"txt", {{u"s", krtNullString, 1100}});
    auto text = Open(u"txt", somWriteExclusive);
    EXPECT_EQ(RaisedMessage([&] { text->AddIndex(u"Wide", {u"s"}, idAll, false, false); }),
              u"Failed to add index \"Wide\" to table \"txt\". The key definition is too wide to fit in the "
              u"current table page size");
    EXPECT_FALSE(text->IndexExists(u"Wide"));
}

TEST_F(SqlTableProxyIndexesTest, KeyWidthOverNotNullColumnsNeedsNoReference) {
    // Duplicates of NULL only: a key over a NOT NULL column holds no duplicates and needs no record
    // reference, so it is measured as a unique key; over a nullable column as one with duplicates.
    bool telling = false;
    // A key with duplicates needs 32 bytes more than a unique one of the same length, so the two
    // answers differ only while the usable size falls in that gap. For length 1004 that means
    // above 4076 and up to 4108. Each step of 4 in the width raises the need by 16, less than the
    // gap, so the loop cannot jump over it.
    for (int32_t width = 996; width <= 1016; width += 4) {
        for (const bool notNull : {false, true}) {
            std::u16string name = notNull ? u"r" : u"n";
            // The width becomes part of the name, so every pass creates a table of its own. The
            // digits are ASCII and can be widened to char16_t one by one.
            for (const char digit : std::to_string(width)) name += static_cast<char16_t>(digit);
            TkrSqlFieldDefList defs;
            TkrSqlFieldDefArgs args;
            args.aName = u"k";
            args.aType = krtByteArray;
            args.aUnit = width;
            args.aRequired = notNull;
            defs.AddField(args);
            TkrSqlTableCreateOptions options;
            Proxy->CreateTable(nullptr, name, defs, {}, options, {}, {}, {});
            auto table = Open(name, somWriteExclusive);
            // The expectation below depends on the dictionary having kept the NOT NULL setting, so
            // the test stops here if it was lost.
            ASSERT_EQ(table->Cursor()->ac_GetDictionary()->FieldsDescriptor().FieldDescriptor(0).Required(),
                      notNull);
            const auto fits = [&](TkrIndexDups aDups) {
                std::unique_ptr<TkrIndexDescriptor> index = TkrIndexDescriptor::CreateStandalone(9, u"P", 0);
                index->SetDups(aDups);
                static_cast<TkrCompKeyDescriptor&>(index->KeyDescriptor()).Add(0);
                return table->IndexFitsBlockSize(*index);
            };
            const bool unique = fits(idNone);
            const bool all = fits(idAll);
            EXPECT_EQ(fits(idNull), notNull ? unique : all) << "width " << width << " not null " << notNull;
            // Where unique and all agree, the check above passes whichever way the key was
            // measured. This flag records that at least one NOT NULL width made the two differ, so
            // that the check really decided something.
            telling = telling || (notNull && unique != all);
        }
    }
    EXPECT_TRUE(telling) << "no width tells a key with a record reference from one without";
}

}  // namespace
}  // namespace kr

namespace kr {
namespace {

using namespace kr::test_sql;

TEST_F(SqlTableProxyIndexesTest, IndexesThatServeAField) {
    auto table = Filled();
    std::vector<std::u16string> refs;
    // The return value is the number of indexes found, and refs receives their names.
    EXPECT_EQ(table->IndexesOnField(table->FieldC(0), false, true, true, refs), 1);
    EXPECT_EQ(refs, (std::vector<std::u16string>{u"$SQL$INDEX#0"}));
    EXPECT_EQ(table->IndexesOnField(table->FieldC(0), true, true, true, refs), 0)
        << "not a case-insensitive key";
    EXPECT_EQ(table->IndexesOnField(table->FieldC(1), false, true, true, refs), 0) << "b is not leading";
    ASSERT_TRUE(table->AddExternalIndex(u"ByS", {u"s"}));
    // The external index counts without having been made active. The list then holds ByS alone, so
    // names from the earlier calls do not pile up in refs.
    EXPECT_EQ(table->IndexesOnField(table->FieldC(2), false, true, true, refs), 1);
    EXPECT_EQ(refs, (std::vector<std::u16string>{u"ByS"}));
}

TEST_F(SqlTableProxyIndexesTest, ExternalIndexesGiveAnOrderTheTableLacks) {
    auto table = Filled();
    // A refusal because of the columns is reported by returning false, while a name already taken
    // raises an exception, as the check on "bys" below shows.
    EXPECT_FALSE(table->AddExternalIndex(u"x4", {u"a", u"b", u"s", u"a"})) << "more than three columns";
    EXPECT_FALSE(table->AddExternalIndex(u"xab", {u"a", u"b"})) << "an index starts with both columns";
    EXPECT_FALSE(table->HasExternalIndices());
    ASSERT_TRUE(table->AddExternalIndex(u"ByS", {u"s", u"a"}));
    // ByS already starts with s, so the columns alone would be ground for a plain refusal. The
    // exception shows that the name is checked first, and without regard to case.
    EXPECT_EQ(RaisedMessage([&] { table->AddExternalIndex(u"bys", {u"s"}); }),
              u"An index named bys already exists on this table");
    TkrSqlTableProxy* indexTable = nullptr;
    table->SetIndex(u"ByS");
    indexTable = table->ExternalIndexTable();
    ASSERT_NE(indexTable, nullptr);
    EXPECT_EQ(indexTable->FieldC(indexTable->FieldCount() - 1)->Name(), u"$$REC#");
    // External indexes are numbered after the table's own, so ByS gets the last position, 2, while
    // the table's index on (a, b) stays at 1.
    EXPECT_EQ(table->IndexCount(), 3);
    EXPECT_EQ(table->IndexName(2), u"ByS");
    EXPECT_EQ(table->GetCurrentIndexIndex(), 1) << "the cursor keeps its own index";
    std::vector<std::string> seen;
    std::vector<int64_t> ids;
    table->Iterate(
        [&](void*) {
            seen.push_back(Row(*table));
            ids.push_back(table->GetCurrentRecordID());
            return true;
        },
        nullptr, false, false);
    EXPECT_EQ(seen, (std::vector<std::string>{"9,0,<null>", "1,1,x", "5,1,y", "5,2,z"}));
    // The ids were collected while walking ByS. Fetching each one afterwards gives the row seen at
    // that step, so they identify records of the main table and not of the index table. A result
    // of 0 means the record was found.
    for (size_t i = 0; i < ids.size(); ++i) {
        ASSERT_EQ(table->GetRecordByIDDirect(ids[i]), 0u);
        EXPECT_EQ(Row(*table), seen[i]);
    }
    table->SetRange1(os::Variant(u"y"));
    EXPECT_EQ(Rows(*indexTable).size(), 1u) << "a range on an external index goes to its index table";
    table->ClearRange();
    table->SetIndex(u"$SQL$INDEX#0");
    EXPECT_EQ(table->ExternalIndexTable(), nullptr);
    table->RemoveExternalIndices();
    EXPECT_FALSE(table->IndexExists(u"ByS"));
}

}  // namespace
}  // namespace kr

namespace kr {
namespace {

using namespace kr::test_sql;

// An external index kept in memory answers every range exactly as its index table would: the same
// records in the same order, NULL keys first, equal keys in the order the table gave them.
TEST_F(SqlTableProxyIndexesTest, InMemoryExternalIndexAnswersAsItsIndexTable) {
    Create(u"u", {{u"k", krtInt32}, {u"v", krtInt32}}, {});
    auto table = Open(u"u");
    // The position in this list becomes column v, which makes equal keys distinguishable: key 3
    // sits at v = 0, 3 and 6, NULL at 1 and 7. The last key is the largest INT, which an open high
    // end must still include.
    const std::vector<os::Variant> keys = {os::Variant(3), os::Variant::Null(), os::Variant(1),
                                           os::Variant(3), os::Variant(-2),     os::Variant(7),
                                           os::Variant(3), os::Variant::Null(), os::Variant(2147483647)};
    for (size_t i = 0; i < keys.size(); ++i) Insert(*table, {keys[i], os::Variant(int32_t(i))});
    // One SetRange call and the label its answer gets. The counts say how many values of Start and
    // End are used, so a count of 0 with an empty list leaves that end open.
    struct Range {
        const char* Name;
        std::vector<os::Variant> Start, End;
        int32_t LowCount, HighCount;
        bool IncludeLow, IncludeHigh;
        int32_t Partial;
    };
    // An empty variant is not the same as NULL: the empty one sets no bound, while NULL is a key
    // value that rows can have.
    const os::Variant none;
    // Partial is 0 in each entry, because a partial key makes an in-memory index switch to an
    // index table, and the two runs would then no longer differ in kind.
    const std::vector<Range> ranges = {
        {"equal", {os::Variant(3)}, {os::Variant(3)}, 1, 1, true, true, 0},
        {"no such key", {os::Variant(4)}, {os::Variant(4)}, 1, 1, true, true, 0},
        {"NULL key", {os::Variant::Null()}, {os::Variant::Null()}, 1, 1, true, true, 0},
        {"above, open high end", {os::Variant(1)}, {}, 1, 0, false, true, 0},
        {"from, open high end", {os::Variant(1)}, {}, 1, 0, true, true, 0},
        {"empty low value", {none}, {os::Variant(3)}, 1, 1, true, true, 0},
        {"below", {}, {os::Variant(3)}, 0, 1, true, false, 0},
        {"NULL low end excluded", {os::Variant::Null()}, {os::Variant(3)}, 1, 1, false, true, 0},
        {"both ends excluded", {os::Variant(-2)}, {os::Variant(7)}, 1, 1, false, false, 0},
        {"text converted", {os::Variant(u"3")}, {os::Variant(u"3")}, 1, 1, true, true, 0},
        {"fraction converted", {os::Variant(2.5)}, {os::Variant(3.5)}, 1, 1, true, true, 0},
        {"ends crossed", {os::Variant(7)}, {os::Variant(1)}, 1, 1, true, true, 0},
        {"more values than segments",
         {os::Variant(3), os::Variant(9)},
         {os::Variant(7), os::Variant(0)},
         2,
         2,
         true,
         true,
         0},
    };
    // Every answer through the index named "K", forwards and backwards, then unranged.
    const auto answers = [&](bool aInMemory) {
        EXPECT_TRUE(table->AddExternalIndex(u"K", {u"k"}, aInMemory));
        table->SetIndex(u"K");
        EXPECT_EQ(table->ExternalIndexTable() == nullptr, aInMemory);
        std::vector<std::string> seen;
        const auto read = [&](bool aBackward) {
            std::string rows;
            table->Iterate(
                [&](void*) {
                    // Fetching by id in the middle of the walk must neither fail nor disturb it:
                    // the row is read after the fetch, and the walk then goes on to the next key.
                    EXPECT_EQ(table->GetRecordByIDDirect(table->GetCurrentRecordID()), 0u);
                    rows += Row(*table) + " ";
                    return true;
                },
                nullptr, aBackward, false);
            return rows;
        };
        for (const Range& range : ranges) {
            table->SetRange(range.Start, range.End, range.LowCount, range.HighCount, range.IncludeLow,
                            range.IncludeHigh, range.Partial);
            // Each answer is stored with its label, so a mismatch between the two runs names the
            // range that caused it.
            seen.push_back(std::string(range.Name) + ": " + read(false) + "| " + read(true));
        }
        table->ClearRange();
        seen.push_back("all: " + read(false));
        const TkrSqlIndexProperties props = krReadIndexProperties(*table, u"K");
        EXPECT_EQ(props.Segments.size(), 1u);
        // The properties are flattened to text to be compared along with the rows. The locale is
        // reduced to whether it is set, since the pointer itself may differ between the two
        // indexes.
        for (const TkrSqlIndexSegmentInfo& segment : props.Segments)
            seen.push_back("properties: " + std::to_string(props.Dups) + std::to_string(props.Filtered) +
                           std::to_string(props.KeyFieldCount) + os::Utf16ToUtf8(props.ConstraintName) +
                           " field " + std::to_string(segment.FieldNo) + std::to_string(segment.Ascending) +
                           std::to_string(segment.NullBehaviour) +
                           std::to_string(segment.siLocale != nullptr) + std::to_string(segment.IsTextKey) +
                           std::to_string(segment.IgnoreCase));
        std::vector<std::u16string> refs;
        for (bool caseInsensitive : {false, true})
            for (int32_t field : {0, 1})
                seen.push_back("on field " + std::to_string(field) + ": " +
                               std::to_string(table->IndexesOnField(table->FieldC(field), caseInsensitive,
                                                                    true, true, refs)));
        seen.push_back("keys: " + std::to_string(table->HasKeyOn({u"K"}, 2)) +
                       std::to_string(table->HasKeyOn({u"k"}, 2)) +
                       std::to_string(table->HasKeyOn({u"v"}, 2)) +
                       std::to_string(table->HasUniqueKeyOn({u"k"}, true)));
        EXPECT_FALSE(table->AddExternalIndex(u"K2", {u"k"}, true)) << "the table has that key now";
        table->SetIndex(u"");
        // The index has to be removed before returning, because the second run adds another one
        // named K and a name already in use raises.
        table->RemoveExternalIndices();
        return seen;
    };
    const std::vector<std::string> inMemory = answers(true);
    const std::vector<std::string> indexTable = answers(false);
    EXPECT_EQ(inMemory, indexTable);
    // Calling front() on an empty vector is undefined, so the test stops here in that case.
    ASSERT_FALSE(inMemory.empty());
    // The comparison above would also pass if both kinds gave the same wrong answer, so one result
    // is fixed literally: key 3 in the order of insertion, then the same rows reversed.
    EXPECT_EQ(inMemory.front(), "equal: 3,0 3,3 3,6 | 3,6 3,3 3,0 ");
}

// A range only the index table can answer (a partial key) makes that table from the rows the array
// holds: a row added since stays out, as it would have from an index table made at the start.
TEST_F(SqlTableProxyIndexesTest, InMemoryExternalIndexBuildsItsTableOnDemand) {
    Create(u"u", {{u"k", krtInt32}, {u"v", krtInt32}}, {});
    auto table = Open(u"u");
    // Gives the rows (0,0), (1,1), (0,2) and (1,3), two for each key. The row (1,9) is inserted
    // after the index was made, so its absence from the results shows which rows the index covers.
    for (int32_t i = 0; i < 4; ++i) Insert(*table, {os::Variant(i % 2), os::Variant(i)});
    ASSERT_TRUE(table->AddExternalIndex(u"K", {u"k"}, true));
    Insert(*table, {os::Variant(1), os::Variant(9)});
    table->SetIndex(u"K");
    EXPECT_EQ(table->ExternalIndexTable(), nullptr);
    table->SetRange1(os::Variant(1));
    std::vector<std::string> rows;
    const auto read = [&] {
        rows.clear();
        table->Iterate(
            [&](void*) {
                rows.push_back(Row(*table));
                return true;
            },
            nullptr, false, false);
        return rows;
    };
    EXPECT_EQ(read(), (std::vector<std::string>{"1,1", "1,3"}));
    // The last argument asks for a partial match, which the array cannot answer. From here on the
    // index table exists, and the full-key range below is read again to see that the switch did
    // not change the answer.
    table->SetRange({os::Variant(1)}, {os::Variant(1)}, 1, 1, true, true, 1);
    ASSERT_NE(table->ExternalIndexTable(), nullptr);
    table->SetRange1(os::Variant(1));
    EXPECT_EQ(read(), (std::vector<std::string>{"1,1", "1,3"}));
    table->ClearRange();
    // The table holds five rows by now, but the index still covers the four that were there when
    // it was added.
    EXPECT_EQ(read().size(), 4u);
    table->SetIndex(u"");
    table->RemoveExternalIndices();
}

}  // namespace
}  // namespace kr
