/*
 * Exercises operations that derive one table from another: unique, limited, sorted, renamed and
 * cloned copies, field-by-field record copying, cursor transplant and the hash over record
 * combinations. The cases fill a small table, run an operation and compare the rows as text such
 * as "1,<null>", which fixes their order as well as their content. Temp returns an unnamed table
 * that lives as long as its pointer, while tables made with Create are reached by name through
 * Open. Copies and hashes work from the current record, so a case positions its cursors first.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "engine/dictionary/data_dictionary.h"
#include "engine/dictionary/indices_descriptors.h"
#include "engine/foundation/extended_float.h"
#include "engine/sql/proxy/sql_proxy_test_support.h"
#include "engine/sql/proxy/sql_record_copier.h"
#include "engine/sql/proxy/sql_record_hash.h"
#include "engine/sql/proxy/sql_table_proxy.h"

namespace kr {
namespace {

using namespace kr::test_sql;

class SqlTableProxyCopiesTest : public ProxyFixture {
  protected:
    // A temporary table of (a INT, b INT) with the rows given (nullopt for NULL).
    std::unique_ptr<TkrSqlTableProxy> Temp(const std::vector<std::pair<int, std::optional<int>>>& aRows) {
        auto table =
            Proxy->CreateTemporaryTableWithoutIndex(nullptr, *Defs({{u"a", krtInt32}, {u"b", krtInt32}}));
        // A nullopt in the second place is stored as a real NULL, not as 0, which lets the cases
        // tell NULL handling apart from value handling.
        for (const auto& [a, b] : aRows)
            Insert(*table, {os::Variant(a), b ? os::Variant(*b) : os::Variant::Null()});
        return table;
    }
};

TEST_F(SqlTableProxyCopiesTest, CopyUniqueKeepsOneRowPerGroupWithNullsAlike) {
    auto table = Temp({{1, std::nullopt}, {1, 2}, {1, std::nullopt}});
    auto unique = table->CopyUnique(nullptr, true, false, false, false, false);
    // Rows one and three are both (1, NULL) and fold into one, so NULL equals NULL for grouping.
    // The NULL row comes out ahead of (1, 2).
    EXPECT_EQ(Rows(*unique), (std::vector<std::string>{"1,<null>", "1,2"}));
}

// Rows are told apart by their values, not their bytes: 0 and -0 are one value, texts differing in case
// two.
TEST_F(SqlTableProxyCopiesTest, CopyUniqueComparesValuesWhereBytesDiffer) {
    auto table = Proxy->CreateTemporaryTableWithoutIndex(
        nullptr, *Defs({{u"a", krtDouble}, {u"b", krtShortString, 10}}));
    for (const auto& [a, b] : std::vector<std::pair<double, std::u16string>>{
             {0.0, u"x"}, {1.5, u"y"}, {-0.0, u"x"}, {1.5, u"Y"}, {1.5, u"y"}})
        Insert(*table, {os::Variant(a), os::Variant(b)});
    auto unique = table->CopyUnique(nullptr, true, false, false, false, false);
    const std::vector<std::string> rows = Rows(*unique);
    // Five rows make three groups: 0.0 and -0.0 with "x" fold together, the two (1.5, y) rows
    // fold, and (1.5, Y) stays by itself.
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[1], "1.5,Y");
    EXPECT_EQ(rows[2], "1.5,y");
}

TEST_F(SqlTableProxyCopiesTest, HasDuplicatesNeverCountsNulls) {
    // Both rows are equal in every column, yet the NULL in b keeps them from counting as
    // duplicates. CopyUnique, by contrast, folds such rows.
    EXPECT_FALSE(Temp({{1, std::nullopt}, {1, std::nullopt}})->HasDuplicates(true));
    EXPECT_TRUE(Temp({{1, 2}, {3, 4}, {1, 2}})->HasDuplicates(true));
    Create(u"s", {{u"a", krtInt32}});
    // Sorting a table made with Create ends in this error, while the Temp table in
    // RenameColumnsAndSortOnAllFields sorts without one.
    EXPECT_EQ(RaisedMessage([&] { Open(u"s")->Sort(true, false); }), u"Error setting sorting index");
    Create(u"m", {{u"a", krtInt32}, {u"memo", krtBlobMemo}});
    // An index over all fields cannot take the memo column, and the message names the column that
    // rules it out.
    EXPECT_EQ(RaisedMessage([&] {
                  TkrSqlTableProxy::BuildIndexOnAllFields(*Open(u"m")->Cursor()->ac_GetDictionary(), true,
                                                          false);
              }),
              u"Columns of large object type are not allowed in contexts where ordering is required: memo.");
}

TEST_F(SqlTableProxyCopiesTest, CopyLimitedTakesARowWindow) {
    auto table = Temp({{1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}});
    table->Cursor()->sbcSetToBegin();
    // The second argument is the number of rows and the third the first row, counted from 1: two
    // rows from row 3 are 3 and 4.
    EXPECT_EQ(Rows(*table->CopyLimited(nullptr, 2, 3, false, false)),
              (std::vector<std::string>{"3,3", "4,4"}));
    // A start of 0 gives the first rows, even though the cursor is not set back after the copy
    // before.
    EXPECT_EQ(Rows(*table->CopyLimited(nullptr, 2, 0, false, false)),
              (std::vector<std::string>{"1,1", "2,2"}));
    EXPECT_TRUE(Rows(*table->CopyLimited(nullptr, 0, 0, false, false)).empty());
    table->Cursor()->sbcSetToBegin();
    // A start beyond the last of the five rows gives an empty table, not an error.
    EXPECT_TRUE(Rows(*table->CopyLimited(nullptr, 2, 9, false, false)).empty());
}

TEST_F(SqlTableProxyCopiesTest, CopySortedOnAllFieldsOrdersEveryColumn) {
    auto table = Temp({{2, 1}, {1, 9}, {1, 3}});
    EXPECT_EQ(Rows(*table->CopySortedOnAllFields(nullptr)), (std::vector<std::string>{"1,3", "1,9", "2,1"}));
}

TEST_F(SqlTableProxyCopiesTest, IdenticalLayoutsMoveWholeRecordsAndExtendedValuesSurvive) {
    auto source =
        Proxy->CreateTemporaryTableWithoutIndex(nullptr, *Defs({{u"a", krtInt32}, {u"e", krtExtended}}));
    // An 80-bit value that a double cannot hold exactly.
    const uint8_t extended[10] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0xFF, 0x3F};
    source->Insert();
    source->FieldC(0)->SetValue(os::Variant(1));
    // The ten bytes go straight into the record buffer. Passing them through a value of lower
    // precision could lose the lowest bit, which the byte comparison below would show.
    source->FieldsDescriptor().SetRecordField(1, source->RecordBuffer(), extended);
    source->Post();
    ASSERT_TRUE(source->First());
    // The second pass widens column a to 64 bits, so the layouts differ and the copier has to move
    // the fields one by one. Both ways must give the same values.
    for (const bool sameLayout : {true, false}) {
        auto target = Proxy->CreateTemporaryTableWithoutIndex(
            nullptr, *Defs({{u"a", sameLayout ? krtInt32 : krtInt64}, {u"e", krtExtended}}));
        TkrSqlRecordCopier copier(false, false);
        copier.Add(source->FieldC(0), target->FieldC(0));
        copier.Add(source->FieldC(1), target->FieldC(1));
        target->Insert();
        copier.Execute();
        EXPECT_EQ(copier.CopiesWholeRecords(), sameLayout);
        EXPECT_EQ(target->FieldC(0)->GetValue().AsInt64(), 1);
        EXPECT_EQ(std::memcmp(target->FieldC(1)->GetFieldBuffer(), extended, 10), 0) << "byte for byte";
        // A NULL source leaves the target NULL whatever the copy.
        source->SwapRecordBuffer(source->RecordBufferOrg());
        source->FieldC(0)->SetFieldToNull();
        copier.Execute();
        EXPECT_TRUE(target->FieldC(0)->IsNull());
        // Going back to the first row reads the stored record again, so the next pass starts with
        // a = 1 and not with the NULL set above.
        ASSERT_TRUE(source->First());
    }
    // Fields out of position order rule out whole records.
    auto swapped =
        Proxy->CreateTemporaryTableWithoutIndex(nullptr, *Defs({{u"a", krtInt32}, {u"b", krtInt32}}));
    auto pair = Temp({{7, 8}});
    ASSERT_TRUE(pair->First());
    TkrSqlRecordCopier copier(false, false);
    // The types and layouts match, but b goes to a and a goes to b. A whole-record move would give
    // "7,8" where "8,7" is wanted.
    copier.Add(pair->FieldC(1), swapped->FieldC(0));
    copier.Add(pair->FieldC(0), swapped->FieldC(1));
    swapped->Insert();
    copier.Execute();
    EXPECT_FALSE(copier.CopiesWholeRecords());
    EXPECT_EQ(Row(*swapped), "8,7");
}

TEST_F(SqlTableProxyCopiesTest, CloneTableMakesTheStructureAndRefusesAnExistingTarget) {
    Create(u"t", {{u"a", krtInt32}, {u"b", krtNullString, 8}}, {2, 1, 0, 0, 0, -1});
    auto table = Open(u"t");
    Insert(*table, {os::Variant(1), os::Variant(u"x")});
    // The name list may be shorter than the field list: k replaces the name of the first column.
    // The third argument decides whether the clone gets the sequential index, as the index counts
    // of t2 and #t show.
    table->CloneTable(u"", u"t2", true, {u"k"}, true);
    auto clone = Open(u"t2");
    ASSERT_EQ(clone->IndexCount(), 1);
    EXPECT_EQ(clone->IndexName(0), u"Sequential Access Index");
    EXPECT_EQ(clone->FieldC(0)->Name(), u"k");
    EXPECT_EQ(Rows(*clone), (std::vector<std::string>{"1,x"}));
    table->CloneTable(u"", u"#t", false, {}, true);
    EXPECT_EQ(Open(u"#t")->IndexCount(), 0);

    // The extra row makes the clone differ from its source, so a refused second clone that had
    // still replaced the table would be noticed.
    Insert(*clone, {os::Variant(2), os::Variant(u"y")});
    clone.reset();
    EXPECT_EQ(RaisedCode([&] { table->CloneTable(u"", u"t2", true, {}, true); }), DBIERR_TABLEEXISTS);
    EXPECT_EQ(Rows(*Open(u"t2")), (std::vector<std::string>{"1,x", "2,y"}))
        << "the existing table is untouched";
    EXPECT_EQ(RaisedMessage([&] { table->CloneTable(u"", u"#t", false, {}, true); }),
              u"Temporary table \"#t\" already exists");
}

TEST_F(SqlTableProxyCopiesTest, RenameColumnsAndSortOnAllFields) {
    auto table = Temp({{2, 1}, {1, 9}});
    auto renamed = table->RenameColumns({u"x"}, false);
    EXPECT_EQ(renamed->FieldC(0)->Name(), u"x");
    EXPECT_EQ(renamed->FieldC(1)->Name(), u"b");
    EXPECT_EQ(Rows(*renamed), (std::vector<std::string>{"2,1", "1,9"}));
    // The sort leaves its index active on the table itself, so the rows read afterwards follow
    // that index.
    EXPECT_EQ(table->Sort(true, false), 0u);
    EXPECT_EQ(table->CurrentIndexName(), u"IndexOnAllFields");
    EXPECT_EQ(Rows(*table), (std::vector<std::string>{"1,9", "2,1"}));
}

TEST_F(SqlTableProxyCopiesTest, TransplantKeepsTheReceiverWithTheNewRows) {
    auto result = Temp({{1, 1}});
    // The address is kept to show that the transplant changes the contents of the proxy and not
    // the object callers hold.
    TkrSqlTableProxy* identity = result.get();
    auto fresh = Temp({{5, 6}, {7, 8}});
    result->TransplantCursorFrom(std::move(fresh));
    EXPECT_EQ(result.get(), identity);
    EXPECT_EQ(Rows(*result), (std::vector<std::string>{"5,6", "7,8"}));
}

TEST_F(SqlTableProxyCopiesTest, RecordHashTellsCombinationsAndGrows) {
    auto first = Temp({{5, 0}, {7, 0}});
    auto second = first->Duplicate(nullptr);
    ASSERT_TRUE(first->First());
    ASSERT_TRUE(second->Last());
    TkrNRecordHash pairs;
    pairs.AddTable(first.get());
    pairs.AddTable(second.get());
    pairs.Add();
    // The cursors have not moved, so the second call adds the same combination (5, 7) and the
    // count stays at 1.
    pairs.Add();
    EXPECT_EQ(pairs.Count(), 1);
    EXPECT_TRUE(pairs.Exists());
    ASSERT_TRUE(first->Last());
    ASSERT_TRUE(second->First());
    EXPECT_FALSE(pairs.Exists()) << "(7, 5) is another key than (5, 7)";

    auto many = Proxy->CreateTemporaryTableWithoutIndex(nullptr, *Defs({{u"a", krtInt32}}));
    many->BeginBatchPostMode();
    // The rows are posted without values, so their contents are alike. Each still counts as a key
    // of its own below, so the keys do not rest on column values.
    for (int i = 0; i < 67373; ++i) {
        many->Insert();
        many->Post();
    }
    many->EndBatchPostMode(false);
    TkrNRecordHash hash;
    hash.AddTable(many.get());
    EXPECT_EQ(hash.BucketCount(), 16843);
    int32_t added = 0;
    for (bool more = many->First(); more; more = many->Next()) {
        hash.Add();
        // 67372 is 4 times 16843. The table stays at its first size up to four entries per bucket,
        // and the next entry makes it grow to 33703.
        if (++added == 67372) {
            EXPECT_EQ(hash.BucketCount(), 16843);
        }
    }
    EXPECT_EQ(hash.Count(), 67373);
    EXPECT_EQ(hash.BucketCount(), 33703);
    // Looking up every row again shows that growing loses no key.
    int32_t found = 0;
    for (bool more = many->First(); more; more = many->Next()) found += hash.Exists() ? 1 : 0;
    EXPECT_EQ(found, 67373);
}

}  // namespace
}  // namespace kr
