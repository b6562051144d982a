/*
 * Checks the mapper descriptors without running an engine: how field mappings are built from two
 * field lists, how they stay ordered and unique by target name, and how a tree of table mappers
 * goes through a stream. The stream tests either write a real descriptor and read it back, or
 * write the items by hand to produce input that no descriptor would write. Expected failures are
 * compared as numeric error codes through ErrorCodeOf, or as the list exception that a name clash
 * raises.
 */
#include "engine/dictionary/mapper_descriptors.h"

#include <gtest/gtest.h>

#include "engine/dictionary/core_descriptor_test_support.h"
#include "engine/dictionary/data_dictionary.h"
#include "engine/dictionary/table_descriptors.h"
#include "engine/foundation/typed_values.h"
#include "platform/stream.h"

namespace kr {
namespace {

using testing::ErrorCodeOf;

// Only the names and their order matter to these tests, so every field gets the same type and no
// size.
void AddFields(TkrDataDictionary& aTable, std::initializer_list<const char16_t*> aNames) {
    for (const char16_t* name : aNames) aTable.FieldsDescriptor().AddField(name, u"", krtInt32, 0, 0, false);
}

TEST(MapperDescriptors, MapAllFieldsByNameAndByPosition) {
    TkrDataDictionary oldTable, newTable;
    AddFields(oldTable, {u"Name", u"Gone", u"Id", u"B", u"C"});
    AddFields(newTable, {u"ID", u"NAME", u"Extra"});
    TkrRecordMapperDescriptor byName;
    byName.MapAllFieldsByName(oldTable.FieldsDescriptor(), newTable.FieldsDescriptor(), dlaBestFit);
    // Gone, B and C have no partner in the new table and Extra has none in the old one, which
    // leaves two pairs. They come out ordered by target name, ID before NAME, not in the order of
    // the old table.
    ASSERT_EQ(byName.FieldMapperCount(), 2);
    EXPECT_EQ(byName.FieldMapper(0).SourceName(), u"Id");
    EXPECT_EQ(byName.FieldMapper(0).TargetName(), u"ID");
    EXPECT_EQ(byName.FieldMapper(1).SourceName(), u"Name");
    EXPECT_EQ(byName.FieldMapper(1).TargetName(), u"NAME");
    EXPECT_EQ(byName.FieldMapper(1).DataLossAction(), dlaBestFit);
    EXPECT_EQ(byName.FieldMapperIndexOf(u"extra"), -1);

    TkrRecordMapperDescriptor byPosition;
    byPosition.MapAllFieldsByPosition(oldTable.FieldsDescriptor(), newTable.FieldsDescriptor(), dlaFail);
    // Pairs stop at the shorter list: Name to ID, Gone to NAME, Id to Extra. B and C are left
    // over.
    ASSERT_EQ(byPosition.FieldMapperCount(), 3);
    // Extra is looked up by name because the mappings are ordered by target, so its index differs
    // from its position in the table.
    EXPECT_EQ(byPosition.FieldMapper(byPosition.FieldMapperIndexOf(u"Extra")).SourceName(), u"Id");
}

TEST(MapperDescriptors, TargetNamesAreUniqueIgnoringCase) {
    TkrRecordMapperDescriptor d;
    d.AddMapping(u"x", u"A", dlaFail);
    EXPECT_THROW(d.AddMapping(u"y", u"a", dlaNull), os::EStringListError);
    // The refused mapping must not have touched the entry that was there first.
    EXPECT_EQ(d.FieldMapper(0).SourceName(), u"x");
    d.AddMapping(u"z", u"C", dlaFail);
    d.UpdateTargetName(u"A", u"a");  // only the stored name changes
    EXPECT_EQ(d.FieldMapper(0).TargetName(), u"a");
    // The clash is with C, again ignoring case; the entry keeps the name a, which the next rename
    // relies on.
    EXPECT_THROW(d.UpdateTargetName(u"a", u"c"), os::EStringListError);
    d.UpdateTargetName(u"a", u"D");  // moves the entry
    // D sorts after C, so the renamed entry goes from index 0 to index 1.
    EXPECT_EQ(d.FieldMapper(1).TargetName(), u"D");
    EXPECT_THROW(d.DeleteMapping(u"Q"), os::EStringListError);
    // The first argument is a target name and finds D although it is given in lower case.
    d.UpdateSourceName(u"d", u"w");
    EXPECT_EQ(d.FieldMapper(1).SourceName(), u"w");
}

TEST(MapperDescriptors, TablesStreamAndDuplicate) {
    TkrTableMapperDescriptor root;
    // AddRecordMapper without a class must create a TkrRecordMapperDescriptor, or this cast would
    // be invalid.
    auto& mapper = static_cast<TkrRecordMapperDescriptor&>(root.AddRecordMapper());
    mapper.AddMapping(u"a", u"b", dlaBestFit).SetApplyDefault(true);
    mapper.SetApplyDefaultForUnmapped(false);
    root.AddTable(u"Lines", &TkrTableMapperDescriptor::ClassInfo).SetMapTo(u"NewLines");
    // The duplicate check ignores case, so LINES clashes with Lines; the next line asks for a name
    // that no table has.
    EXPECT_EQ(ErrorCodeOf([&] { root.AddTable(u"LINES"); }), 10009u);
    EXPECT_EQ(ErrorCodeOf([&] { root.GetTableDescriptorFromName(u"x"); }), 10024u);

    const testing::Bytes bytes =
        testing::WrittenBytes([&](TkrWriter& w) { root.WriteToWriter(w, krEngineVersion); });
    os::BytesStream stream(bytes);
    TkrReader reader(stream);
    const auto read = TkrBaseTableMapperDescriptor::CreateFromReader(reader);
    // The reader picks the class from the name in the stream, so the derived class must come back
    // although the call is made on the base.
    ASSERT_EQ(&read->ClassType(), &TkrTableMapperDescriptor::ClassInfo);
    const auto& readMapper = dynamic_cast<const TkrRecordMapperDescriptor&>(*read->RecordMapper());
    EXPECT_FALSE(readMapper.ApplyDefaultForUnmapped());
    EXPECT_TRUE(readMapper.FieldMapper(0).ApplyDefault());
    EXPECT_EQ(readMapper.FieldMapper(0).DataLossAction(), dlaBestFit);
    ASSERT_EQ(read->TableCount(), 1);
    EXPECT_EQ(read->TableDescriptor(0).MapTo(), u"NewLines");
    EXPECT_EQ(read->TableDescriptor(0).Parent(), read.get());
    EXPECT_EQ(read->TableDescriptor(0).RecordMapper(), nullptr);  // written without one
    // The copy writes the same bytes.
    const auto copy = root.Duplicate();
    // Comparing bytes covers each value that is streamed, including those not checked one by one
    // above.
    EXPECT_EQ(testing::WrittenBytes([&](TkrWriter& w) { copy->WriteToWriter(w, krEngineVersion); }), bytes);
}

TEST(MapperDescriptors, BadStreamsAreRefused) {
    // Runs aWrite into a buffer, reads a table mapper from it and returns the error code of that
    // read.
    auto readTable = [](auto&& aWrite) {
        const testing::Bytes bytes = testing::WrittenBytes(aWrite);
        os::BytesStream stream(bytes);
        TkrReader reader(stream);
        return ErrorCodeOf([&] { TkrBaseTableMapperDescriptor::CreateFromReader(reader); });
    };
    EXPECT_EQ(readTable([](TkrWriter& w) { w.WriteIdent(u"TkrNoSuchMapper"); }), 15499u);
    EXPECT_EQ(readTable([](TkrWriter& w) {
                  w.WriteIdent(u"TkrTableMapperDescriptor");
                  // The class is known here; it is the number after its name, 2 where the nested
                  // case below writes 1, that is refused.
                  w.WriteInteger(2);
              }),
              15498u);
    // Nested table mappers beyond any sensible depth.
    EXPECT_EQ(readTable([](TkrWriter& w) {
                  for (int i = 0; i < 100; ++i) {
                      w.WriteIdent(u"TkrBaseTableMapperDescriptor");
                      w.WriteInteger(1);
                      w.WriteString(u"t");
                      w.WriteString(u".");
                      w.WriteBoolean(false);
                      // The closing 1 announces one nested table, so each pass of the loop becomes
                      // the child of the pass before it.
                      w.WriteInteger(1);
                  }
              }),
              15498u);
    // An unknown data-loss name reads as a value beyond the three.
    const testing::Bytes field = testing::WrittenBytes([](TkrWriter& w) {
        w.WriteIdent(u"TkrFieldMapperDescriptor");
        w.WriteString(u"a");
        w.WriteString(u"b");
        w.WriteString(u"dlaPanic");
        w.WriteInteger(1);
        w.WriteBoolean(false);
    });
    os::BytesStream stream(field);
    TkrReader reader(stream);
    // Unlike an unknown class name, an unknown action does not make the read fail.
    EXPECT_EQ(TkrFieldMapperDescriptor::CreateFromReader(reader)->DataLossAction(), krDataLossActionUnknown);
}

}  // namespace
}  // namespace kr
