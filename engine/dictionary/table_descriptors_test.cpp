/*
 * Builds small data dictionaries in memory and checks how table descriptors resolve paths, guard
 * names, complete themselves and survive a round trip through a stream. Each test starts from its
 * own TkrDataDictionary, so no state passes from one to the next, but within a test the steps
 * build on each other and their order matters. Failures are compared by error number through
 * ErrorCodeOf, or by text through MessageOf. Stream behaviour is checked by saving one item to
 * bytes and loading those into another item.
 */
#include "engine/dictionary/table_descriptors.h"

#include <gtest/gtest.h>

#include "engine/dictionary/data_dictionary.h"
#include "engine/dictionary/dictionary_stream_test_support.h"
#include "platform/format.h"

namespace kr {
namespace {

using namespace testing;

TEST(TableDescriptors, PathsAndFullNames) {
    TkrDataDictionary d;
    d.SetBaseName(u"T");
    TkrNestedTableDescriptor& a = d.TablesDescriptor().AddTable(u"A");
    TkrNestedTableDescriptor& b = a.TablesDescriptor().AddTable(u"B");
    TkrNestedTableDescriptor& c = d.TablesDescriptor().AddTable(u"C");

    // An empty path and a single dot both name the table the search starts from.
    EXPECT_EQ(&d.GetChild(u""), &d);
    EXPECT_EQ(&d.GetChild(u"."), &d);
    // Path steps are separated by colons and matched without regard to case, so a:b finds table B
    // inside A.
    EXPECT_EQ(&d.GetChild(u"a:b"), &b);
    // From B the first .. leads to A and the second to the root, where C is then looked up.
    EXPECT_EQ(&b.GetChild(u"..:..:C"), &c);
    EXPECT_EQ(&a.GetChild(u".:B:.."), &a);
    // The root has no parent, so .. fails there with the same code as an unknown name.
    EXPECT_EQ(ErrorCodeOf([&] { d.GetChild(u".."); }), 10024u);
    EXPECT_EQ(ErrorCodeOf([&] { d.GetChild(u"A:X"); }), 10024u);
    EXPECT_EQ(b.btdFullName(), u"T:A:B");

    EXPECT_EQ(ErrorCodeOf([&] { d.TablesDescriptor().AddTable(u"a"); }), 10009u);
    EXPECT_EQ(ErrorCodeOf([&] { d.TablesDescriptor().AddTable(u"x:y"); }), 10039u);
    // Another case of the table's own name counts as a duplicate, while the exact same name, tried
    // next, is accepted.
    EXPECT_EQ(ErrorCodeOf([&] { d.TablesDescriptor().RenameTable(u"A", u"a"); }), 10009u);
    d.TablesDescriptor().RenameTable(u"A", u"A");
    d.TablesDescriptor().RenameTable(u"c", u"D");
    EXPECT_EQ(c.Name(), u"D");
    EXPECT_EQ(ErrorCodeOf([&] { d.TablesDescriptor().RenameTable(u"Nope", u"E"); }), 10024u);

    // Nesting has a bound, so that reading, writing and checking a tree never recurse without end.
    TkrBaseTableDescriptor* deepest = &d;
    // The root counts as level 1, so the loop starts at 2 and leaves deepest at the last level
    // allowed; one more table below it raises.
    for (int32_t level = 2; level <= krMaxTableNesting; ++level)
        deepest = &deepest->TablesDescriptor().AddTable(u"L" + os::IntToStr(level));
    EXPECT_EQ(ErrorCodeOf([&] { deepest->TablesDescriptor().AddTable(u"TooDeep"); }), 10004u);
}

TEST(TableDescriptors, SlotsBookmarksAndStorageForFields) {
    TkrDataDictionary d;
    d.RemoveIndicesDescriptor();
    EXPECT_EQ(d.BookmarkSize(0), 24);  // no index 0 exists, but the header alone is answered
    EXPECT_EQ(ErrorCodeOf([&] { d.KeyLen(0); }), 9999u);
    TkrFieldsDescriptor& fields = d.FieldsDescriptor();
    fields.AddField(u"ID", u"", krtAutoInc, 0, 0, false);
    fields.AddField(u"Picture", u"", krtBlobGraphic, 0, 0, false);
    static_cast<TkrCompKeyDescriptor&>(
        d.EnsureIndicesDescriptor().AddIndex(u"ByID", 0, idNone, u"").KeyDescriptor())
        .Add(0);
    // The index on ID adds a 5-byte key to the 24-byte header, 29 bytes in all.
    EXPECT_EQ(d.BookmarkSize(0), 24 + 5);
    // Unlike the missing index 0 above, a missing index 1 is refused.
    EXPECT_EQ(ErrorCodeOf([&] { d.BookmarkSize(1); }), 9999u);

    // AutoInc and BLOB fields bring the table's default counter and BLOB storage with them.
    d.CheckValid(false);
    // ASSERT_NE ends the test on failure, so the next line cannot dereference null.
    ASSERT_NE(d.AutoIncDescriptor(), nullptr);
    EXPECT_EQ(d.AutoIncDescriptor()->HeaderSection(), "AutoInc");
    ASSERT_NE(d.BlobDescriptor(), nullptr);
    EXPECT_EQ(&d.BlobDescriptor()->ClassType(), &TkrHeapBlobDescriptor::ClassInfo);

    // A table without a record descriptor is read, but fails the check.
    TkrNestedTableDescriptor& nested = d.TablesDescriptor().AddTable(u"N");
    nested.FieldsDescriptor().AddField(u"X", u"", krtInt32, 0, 0, false);
    EXPECT_TRUE(Contains(MessageOf([&] { d.CheckValid(false); }), u"A record descriptor is required"));
    TkrNestedTableDescriptor& read = d.TablesDescriptor().AddTable(u"Read");
    testing::LoadItem(read, testing::SaveItem(nested, krEngineVersion));
    EXPECT_EQ(read.RecordDescriptor(), nullptr);
    EXPECT_EQ(read.FieldsDescriptor().FieldCount(), 1);
    EXPECT_EQ(ErrorCodeOf([&] { testing::SaveItem(nested, 19999); }), 12039u);
}

TEST(TableDescriptors, ConstraintNamesPerTable) {
    TkrDataDictionary d;
    TkrFieldsDescriptor& fields = d.FieldsDescriptor();
    TkrFieldDescriptor& a = fields.AddField(u"A", u"", krtInt32, 0, 0, false);
    TkrFieldDescriptor& b = fields.AddField(u"B", u"", krtInt32, 0, 0, false);
    a.SetConstraintName(u"CK_Value");
    // Names clash without regard to case, and the refused call must leave b unnamed, as checked
    // below.
    EXPECT_EQ(ErrorCodeOf([&] { b.SetConstraintName(u"ck_value"); }), 10009u);
    EXPECT_EQ(d.GetConstraintByName(u"CK_VALUE"), &a);
    EXPECT_TRUE(b.ConstraintName().empty());
    // Another table keeps its own names.
    TkrNestedTableDescriptor& nested = d.TablesDescriptor().AddTable(u"N");
    nested.FieldsDescriptor().AddField(u"A", u"", krtInt32, 0, 0, false).SetConstraintName(u"CK_Value");
    EXPECT_EQ(nested.GetConstraints().size(), 1u);

    // An index whose constraint name is taken does not fit the table.
    std::unique_ptr<TkrIndexDescriptor> index = TkrIndexDescriptor::CreateStandalone(0, u"ByA", 0);
    static_cast<TkrCompKeyDescriptor&>(index->KeyDescriptor()).Add(0);
    EXPECT_TRUE(d.IsIndexDescValid(*index));
    // The index belongs to no table, so taking the name succeeds here; the clash shows when d is
    // asked whether the index fits.
    index->SetConstraintName(u"ck_value");
    EXPECT_FALSE(d.IsIndexDescValid(*index));

    // A name goes with its item.
    fields.RemoveField(0);
    EXPECT_EQ(d.GetConstraintByName(u"CK_Value"), nullptr);
    b.SetConstraintName(u"CK_Value");
    EXPECT_EQ(d.GetConstraints().size(), 1u);
}

TEST(TableDescriptors, CustomDescriptors) {
    TkrDataDictionary d;
    TkrCustomDescsDescriptor& customs = d.CustomDescsDescriptor();
    customs.AddCustom(u"RefIntegrity");
    EXPECT_EQ(ErrorCodeOf([&] { customs.AddCustom(u"refintegrity"); }), 10009u);
    EXPECT_EQ(ErrorCodeOf([&] { customs.AddCustom(u""); }), 10068u);
    customs.AddCustom(u"Fulltext");
    // Position 1, because RefIntegrity holds 0 and the two refused calls added nothing.
    EXPECT_EQ(customs.GetCustomDescriptorFromName(u"FULLTEXT"), 1);

    TkrDataDictionary other;
    testing::LoadItem(other.CustomDescsDescriptor(), testing::SaveItem(customs, krEngineVersion));
    EXPECT_TRUE(other.CustomDescsDescriptor().IsEqual(customs));
    other.CustomDescsDescriptor().RemoveCustom(u"fulltext");
    EXPECT_FALSE(other.CustomDescsDescriptor().IsEqual(customs));
    // Both names have the same length, so the rest of the stream keeps its layout and the load
    // fails on the class name, not on shifted bytes.
    testing::Bytes unknown = testing::ReplaceBytes(testing::SaveItem(customs, krEngineVersion),
                                                   testing::AsciiBytes("TkrBaseCustomDescriptor"),
                                                   testing::AsciiBytes("TkrBaseCustomDescriptoX"));
    EXPECT_TRUE(Contains(MessageOf([&] { testing::LoadItem(other.CustomDescsDescriptor(), unknown); }),
                         u"CustomDescriptor class is not supported: TkrBaseCustomDescriptoX"));
}

}  // namespace
}  // namespace kr
