/*
 * Exercises the record mapper engine from descriptor to mapped record, using two fake cursors that
 * stand in for the old and the new table. Each test adds fields to both layouts, builds a record
 * mapper descriptor, and creates the engine from it only afterwards, because the engine resolves
 * its fields at construction. Records are plain byte buffers, so results are read back either
 * through the fields descriptor or straight from the field's offset. Covered are defaults, lossy
 * conversions, construction errors and the auto-increment counter.
 */
#include "engine/dictionary/record_mapper_engines.h"

#include <gtest/gtest.h>

#include <cmath>

#include "engine/dictionary/bcd.h"
#include "engine/dictionary/core_descriptor_test_support.h"
#include "engine/dictionary/default_descriptors.h"
#include "engine/dictionary/indices_descriptors.h"
#include "engine/dictionary/key_descriptors.h"
#include "engine/dictionary/mapper_descriptors.h"
#include "engine/dictionary/native_bytes.h"
#include "engine/dictionary/record_engine_test_support.h"
#include "platform/variant.h"

namespace kr {
namespace {

using testing::FakeEngineCursor;

class RecordMapping : public ::testing::Test {
  protected:
    // Passes raw addresses of 32-bit integers, so it fits only layouts whose fields 0 and 1 are
    // both krtInt32. Further fields keep whatever NewRecord gave them.
    std::vector<uint8_t> SourceRecord(int32_t aCode, int32_t aValue) {
        auto record = Old.NewRecord();
        Old.Fields().SetRecordField(0, record.data(), &aCode);
        Old.Fields().SetRecordField(1, record.data(), &aValue);
        return record;
    }
    FakeEngineCursor Old{u"Orders"}, New{u"Orders2"};
};

// The new layout puts Added at 0, CODE at 1 and Name at 2, so matching has to go by name and not
// by position. Code also has to find CODE despite the different case, and widen from 32 to 64
// bits.
TEST_F(RecordMapping, RestructureDropsAFieldAndFillsAnAddedOneWithItsDefault) {
    Old.Fields().AddField(u"Code", u"", krtInt32, 0, 0, false);
    Old.Fields().AddField(u"Gone", u"", krtInt32, 0, 0, false);
    Old.Fields().AddField(u"Name", u"", krtNullString, 10, 0, false);
    New.Fields().AddField(u"Added", u"", krtInt32, 0, 0, false);
    New.Fields().AddField(u"CODE", u"", krtInt64, 0, 0, false);
    New.Fields().AddField(u"Name", u"", krtNullString, 20, 0, false);
    static_cast<TkrConstDefaultValueDescriptor&>(New.Fields().FieldDescriptor(0).AddDefaultValue())
        .SetAsVariant(os::Variant::FromInt32(42));
    TkrRecordMapperDescriptor descriptor;
    descriptor.MapAllFieldsByName(Old.Fields(), New.Fields(), dlaFail);
    const auto engine = TkrBaseRecordMapperEngine::CreateFor(descriptor, Old, New);
    engine->BeforeFirstRecord();
    // One engine serves all 10000 records, so a value or null state carried over from the previous
    // record would show up here.
    for (int32_t i = 0; i < 10000; ++i) {
        auto source = SourceRecord(i, -i);
        Old.Fields().SetFieldByIndexAsVariant(source.data(), 2, os::Variant(u"n" + os::IntToStr(i)));
        // A null pointer turns the field null again after the value was set. Record 100 must
        // therefore arrive with a null Name, and record 101 with n101.
        if (i % 100 == 0) Old.Fields().SetRecordField(2, source.data(), nullptr);
        auto target = New.NewRecord();
        ASSERT_EQ(engine->MapRecord(source.data(), target.data()), 0u);
        ASSERT_EQ(krLoadLE<int32_t>(New.FieldAt(target, 0)), 42);
        ASSERT_EQ(krLoadLE<int64_t>(New.FieldAt(target, 1)), i);
        ASSERT_EQ(New.Fields().IsRecordFieldNull(2, target.data()), i % 100 == 0);
        if (i % 100 != 0) {
            ASSERT_EQ(New.Fields().GetFieldByIndexAsVariant(target.data(), 2).AsString(),
                      u"n" + os::IntToStr(i));
        }
    }
    engine->BeforeCommit();
}

TEST_F(RecordMapping, FailGivesTheDecoratedMessageNullGivesTheDefault) {
    Old.Fields().AddField(u"Code", u"", krtInt32, 0, 0, true);
    Old.Fields().AddField(u"Val", u"", krtInt32, 0, 0, false);
    // The key text at the end of the expected message is built from this index, so without it
    // there would be no ByCode line to compare.
    static_cast<TkrCompKeyDescriptor&>(
        Old.Dictionary.IndicesDescriptor()->AddIndex(u"ByCode", 0, idNone, u"").KeyDescriptor())
        .Add(u"Code");
    New.Fields().AddField(u"Code", u"", krtInt32, 0, 0, false);
    New.Fields().AddField(u"Val", u"", krtByte, 0, 0, false);
    static_cast<TkrConstDefaultValueDescriptor&>(New.Fields().FieldDescriptor(1).AddDefaultValue())
        .SetAsVariant(os::Variant::FromInt32(9));

    TkrRecordMapperDescriptor failing;
    failing.MapAllFieldsByName(Old.Fields(), New.Fields(), dlaFail);
    const auto engine = TkrBaseRecordMapperEngine::CreateFor(failing, Old, New);
    auto target = New.NewRecord();
    ASSERT_EQ(engine->MapRecord(SourceRecord(7, 300).data(), target.data()), 10002u);
    // Built from the bare code on the same thread, the exception picks up the decorated text that
    // MapRecord left behind.
    const EkrBaseException error(10002);
    const std::u16string message = error.GetProcessedErrorString();
    EXPECT_EQ(message,
              u"Invalid field transformation.\r\n\r\nSource Field: [1] Val - Int32\r\nTarget Field: [1] Val "
              u"- Byte\r\n"
              u"Source Value: 300\r\n\r\nSource Table: Orders\r\nSource Key (Index: ByCode): 7");

    TkrRecordMapperDescriptor nulling;
    nulling.MapAllFieldsByName(Old.Fields(), New.Fields(), dlaNull);
    // 300 does not fit a byte, whose highest value is 255. With dlaNull the loss counts as a null,
    // and ApplyDefault then replaces that null with the default 9 instead of failing.
    nulling.FieldMapper(nulling.FieldMapperIndexOf(u"Val")).SetApplyDefault(true);
    const auto lenient = TkrBaseRecordMapperEngine::CreateFor(nulling, Old, New);
    target = New.NewRecord();
    ASSERT_EQ(lenient->MapRecord(SourceRecord(7, 300).data(), target.data()), 0u);
    EXPECT_EQ(target[New.Fields().FieldDescriptor(1).Offset()], 9);
}

TEST_F(RecordMapping, ConstructionErrors) {
    Old.Fields().AddField(u"D", u"", krtDate, 0, 0, false);
    New.Fields().AddField(u"D", u"", krtInt32, 0, 0, false);
    TkrRecordMapperDescriptor noMapper;
    noMapper.AddMapping(u"D", u"D", dlaFail);
    try {
        TkrBaseRecordMapperEngine::CreateFor(noMapper, Old, New);
        FAIL() << "no error";
    } catch (const EkrBaseException& e) {
        EXPECT_EQ(e.GetErrorCode(), 10002u);
        EXPECT_TRUE(testing::Contains(e.GetProcessedErrorString(), u"No valid Field Mapper available."));
        EXPECT_TRUE(testing::Contains(e.GetProcessedErrorString(), u"Source Field: [0] D - Date"));
    }
    // Here the target name is the wrong one, and the error must come from creating the engine,
    // before any record is mapped.
    TkrRecordMapperDescriptor missing;
    missing.AddMapping(u"D", u"Nowhere", dlaFail);
    EXPECT_EQ(testing::ErrorCodeOf([&] { TkrBaseRecordMapperEngine::CreateFor(missing, Old, New); }), 10038u);
}

TEST_F(RecordMapping, AutoIncrementCounterRule) {
    for (const auto& [oldCounter, expected] : {std::pair<uint32_t, uint32_t>{7, 9}, {12, 12}}) {
        FakeEngineCursor source{u"A"}, target{u"B"};
        source.Fields().AddField(u"Id", u"", krtAutoInc, 0, 0, false);
        target.Fields().AddField(u"Id", u"", krtAutoInc, 0, 0, false);
        source.AutoInc = oldCounter;
        TkrRecordMapperDescriptor descriptor;
        descriptor.MapAllFieldsByName(source.Fields(), target.Fields(), dlaFail);
        // Without this the null record further down would not be given a number.
        descriptor.FieldMapper(0).SetApplyDefault(true);
        const auto engine = TkrBaseRecordMapperEngine::CreateFor(descriptor, source, target);
        engine->BeforeFirstRecord();
        EXPECT_EQ(target.AutoInc, oldCounter);
        for (uint32_t value : {5u, 2u, 9u}) {
            auto s = source.NewRecord();
            source.Fields().SetRecordField(0, s.data(), &value);
            auto t = target.NewRecord();
            ASSERT_EQ(engine->MapRecord(s.data(), t.data()), 0u);
            EXPECT_EQ(krLoadLE<uint32_t>(target.FieldAt(t, 0)), value);
        }
        auto nullSource = source.NewRecord();
        auto t = target.NewRecord();
        ASSERT_EQ(engine->MapRecord(nullSource.data(), t.data()), 0u);
        // The highest copied value is 9. An old counter of 7 gives max(7, 9) + 1 = 10 for the null
        // record, and one of 12 gives 13.
        EXPECT_EQ(krLoadLE<uint32_t>(target.FieldAt(t, 0)), std::max(oldCounter, 9u) + 1);
        engine->BeforeCommit();
        // The number handed to the null record counts too, so the new table's counter ends at 10
        // or 13.
        EXPECT_EQ(target.AutoInc, std::max(expected, std::max(oldCounter, 9u) + 1));
    }
}

}  // namespace
}  // namespace kr
