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

// One value through one mapper: source field of aSourceType holding aValue, target of aTargetType.
struct Conversion {
    FakeEngineCursor Source{u"Old"}, Target{u"New"};
    std::vector<uint8_t> SourceRecord, TargetRecord;
    std::unique_ptr<TkrBaseFieldMapper> Mapper;
    TkrMappingMethod Method;

    Conversion(TkrFieldType aSourceType, int32_t aSourceUnits, TkrFieldType aTargetType, int32_t aTargetUnits,
               TkrDataLossAction aAction, int32_t aSourceDecPl = 0, int32_t aTargetDecPl = 0) {
        Source.Fields().AddField(u"F", u"", aSourceType, aSourceUnits, aSourceDecPl, false);
        Target.Fields().AddField(u"F", u"", aTargetType, aTargetUnits, aTargetDecPl, false);
        SourceRecord = Source.NewRecord();
        TargetRecord = Target.NewRecord();
        const TkrFieldMapperDescriptor descriptor(u"F", u"F", aAction);
        Mapper = TkrBaseFieldMapper::CreateMapper(Source, Target, descriptor, Method);
    }
    uint32_t Run(const os::Variant& aValue) {
        Source.Fields().SetFieldByIndexAsVariant(SourceRecord.data(), 0, aValue);
        const uint32_t code = Method(Source.FieldAt(SourceRecord, 0), Target.FieldAt(TargetRecord, 0));
        Target.Fields().SetRecordFieldNull(0, TargetRecord.data(), false);
        return code;
    }
    std::u16string TargetText() { return Target.Fields().GetFieldByIndexAsVariant(TargetRecord.data(), 0).AsString(); }
};

os::Variant Text(std::u16string aText) { return os::Variant(std::move(aText)); }
os::Variant Bcd(std::u16string_view aText) { return krFmtBcdToVariant(krStrToFmtBcd(aText)); }

TEST(FieldMappers, GridOfPairsInFailAndBestFitMode) {
    struct Case {
        TkrFieldType Source;
        int32_t SourceUnits;
        TkrFieldType Target;
        int32_t TargetUnits;
        os::Variant Value;
        uint32_t FailCode;
        std::u16string Fail;  // the target's text after a fail-mode success
        std::u16string Best;
        int32_t SourceDecPl = 0, TargetDecPl = 0;
    };
    const Case cases[] = {
        {krtInt16, 0, krtByte, 0, os::Variant::FromInt32(300), 10002, u"", u"255"},
        {krtInt16, 0, krtWord32, 0, os::Variant::FromInt32(-1), 10002, u"", u"0"},
        {krtWord16, 0, krtInt16, 0, os::Variant::FromInt32(40000), 10002, u"", u"32767"},
        {krtDouble, 0, krtInt32, 0, os::Variant::FromDouble(2.5), 10002, u"", u"2"},
        {krtDouble, 0, krtInt32, 0, os::Variant::FromDouble(3.5), 10002, u"", u"4"},
        {krtDouble, 0, krtInt32, 0, os::Variant::FromDouble(1e20), 10002, u"", u"2147483647"},
        {krtDouble, 0, krtInt32, 0, os::Variant::FromDouble(7.0), 0, u"7", u"7"},
        {krtCurrency, 0, krtByte, 0, os::Variant::FromDouble(255.6), 10002, u"", u"255"},
        {krtCurrency, 0, krtByte, 0, os::Variant::FromDouble(255.4), 10002, u"", u"255"},
        {krtCurrency, 0, krtInt8, 0, os::Variant::FromDouble(2.5), 10002, u"", u"2"},
        {krtInt32, 0, krtBoolean, 0, os::Variant::FromInt32(1), 0, u"True", u"True"},
        {krtInt32, 0, krtBoolean, 0, os::Variant::FromInt32(2), 10002, u"", u"True"},
        {krtInt64, 0, krtCurrency, 0, os::Variant::FromInt64(1000000000000000000), 0, u"922337203685477",
         u"922337203685477"},
        {krtInt8, 0, krtChar, 0, os::Variant::FromInt32(7), 0, u"7", u"7"},
        {krtInt8, 0, krtChar, 0, os::Variant::FromInt32(12), 10002, u"", u"1"},
        {krtInt32, 0, krtNullString, 4, os::Variant::FromInt32(123456), 10002, u"", u"1234"},
        {krtDouble, 0, krtShortString, 10, os::Variant::FromDouble(1.0 / 3), 10002, u"", u"0.33333333"},
        {krtInt32, 0, krtBCD, 10, os::Variant::FromInt32(100000000), 10002, u"", u"", 0, 2},
        {krtShortString, 20, krtInt32, 0, Text(u"12abc"), 10002, u"", u"12"},
        {krtShortString, 20, krtInt32, 0, Text(u"$1F"), 0, u"31", u"31"},
        {krtShortString, 20, krtInt32, 0, Text(u"  42"), 0, u"42", u"42"},
        {krtNullString, 20, krtByte, 0, Text(u"300"), 10002, u"", u"44"},
        {krtNullString, 20, krtInt16, 0, Text(u"70000"), 10002, u"", u"4464"},
        {krtNullString, 20, krtBoolean, 0, Text(u"maybe"), 10002, u"", u"False"},
        {krtNullString, 20, krtBoolean, 0, Text(u"yes"), 0, u"True", u"True"},
        {krtNullString, 20, krtDouble, 0, Text(u"1,5"), 10002, u"", u"1"},
        {krtNullString, 20, krtDouble, 0, Text(u"1.5e3"), 0, u"1500", u"1500"},
        {krtNullString, 20, krtCurrency, 0, Text(u"1.23456"), 0, u"1.2346", u"1.2346"},
        {krtShortString, 12, krtShortString, 10, Text(u"abcdefghijkl"), 10002, u"", u"abcdefghij"},
        {krtShortString, 10, krtShortString, 10, Text(u"abcdefghij"), 0, u"abcdefghij", u"abcdefghij"},
        {krtWideString, 10, krtNullString, 3, Text(u"abcd"), 10002, u"", u"abc"},
        {krtFmtBCD, 10, krtFmtBCD, 10, Bcd(u"1.2345"), 10002, u"", u"1.23", 4, 2},
        {krtFmtBCD, 10, krtInt32, 0, Bcd(u"12.5"), 10002, u"", u"12", 1, 0},
        {krtFmtBCD, 10, krtByte, 0, Bcd(u"300"), 10002, u"", u"255"},
        {krtFmtBCD, 10, krtCurrency, 0, Bcd(u"1.2345"), 0, u"1.2345", u"1.2345", 5, 0},
        {krtInt64, 0, krtFmtBCD, 5, os::Variant::FromInt64(123456), 10002, u"", u"23456"},
        {krtChar, 0, krtBoolean, 0, Text(u"t"), 10002, u"", u"True"},
        {krtWideChar, 0, krtInt32, 0, Text(u"A"), 10002, u"", u"0"},
    };
    for (const Case& c : cases) {
        for (TkrDataLossAction action : {dlaFail, dlaBestFit}) {
            Conversion conversion(c.Source, c.SourceUnits, c.Target, c.TargetUnits, action, c.SourceDecPl, c.TargetDecPl);
            SCOPED_TRACE(std::string(krFieldTypeValueNames[c.Source].begin(), krFieldTypeValueNames[c.Source].end()) + " -> " +
                         std::string(krFieldTypeValueNames[c.Target].begin(), krFieldTypeValueNames[c.Target].end()) +
                         (action == dlaFail ? " fail" : " best"));
            ASSERT_TRUE(conversion.Method);
            const uint32_t code = conversion.Run(c.Value);
            if (action == dlaFail) {
                EXPECT_EQ(code, c.FailCode);
                if (code == 0) {
                    EXPECT_EQ(conversion.TargetText(), c.Fail);
                }
            } else if (!c.Best.empty()) {
                EXPECT_EQ(code, 0u);
                EXPECT_EQ(conversion.TargetText(), c.Best);
            }
        }
    }
}

TEST(FieldMappers, DatesGuidsAndBytes) {
    Conversion date(krtDate, 0, krtDateTime, 0, dlaFail);
    date.Source.Fields().SetRecordField(0, date.SourceRecord.data(), "\x5A\x95\x0A\x00");  // 693594
    ASSERT_EQ(date.Method(date.Source.FieldAt(date.SourceRecord, 0), date.Target.FieldAt(date.TargetRecord, 0)), 0u);
    EXPECT_EQ(krLoadLE<double>(date.Target.FieldAt(date.TargetRecord, 0)), 59926521600000.0);

    for (TkrDataLossAction action : {dlaFail, dlaBestFit}) {
        Conversion toDate(krtDateTime, 0, krtDate, 0, action);
        const double noonOfDay2 = 216000000.0;
        toDate.Source.Fields().SetRecordField(0, toDate.SourceRecord.data(), &noonOfDay2);
        const uint32_t code = toDate.Method(toDate.Source.FieldAt(toDate.SourceRecord, 0), toDate.Target.FieldAt(toDate.TargetRecord, 0));
        EXPECT_EQ(code, action == dlaFail ? 10002u : 0u);
        if (action == dlaBestFit) {
            EXPECT_EQ(krLoadLE<int32_t>(toDate.Target.FieldAt(toDate.TargetRecord, 0)), 2);
        }
    }
    // Time to DateTime has no method in fail mode; best fit stores the time on 1899-12-30.
    EXPECT_FALSE(Conversion(krtTime, 0, krtDateTime, 0, dlaFail).Method);
    Conversion time(krtTime, 0, krtDateTime, 0, dlaBestFit);
    const int32_t noon = 43200000;
    time.Source.Fields().SetRecordField(0, time.SourceRecord.data(), &noon);
    ASSERT_EQ(time.Method(time.Source.FieldAt(time.SourceRecord, 0), time.Target.FieldAt(time.TargetRecord, 0)), 0u);
    EXPECT_EQ(krLoadLE<double>(time.Target.FieldAt(time.TargetRecord, 0)), 59926521600000.0 + noon);

    EXPECT_FALSE(Conversion(krtGuid, 0, krtShortString, 38, dlaFail).Method);
    Conversion guid(krtGuid, 0, krtShortString, 39, dlaFail);
    EXPECT_EQ(guid.Run(Text(u"{01234567-89AB-CDEF-0123-456789ABCDEF}")), 0u);
    EXPECT_EQ(guid.TargetText(), u"{01234567-89AB-CDEF-0123-456789ABCDEF}");

    EXPECT_FALSE(Conversion(krtByteArray, 10, krtByteArray, 8, dlaFail).Method);
    Conversion bytes(krtByteArray, 10, krtByteArray, 8, dlaBestFit);
    EXPECT_EQ(bytes.Run(os::Variant::FromBytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10})), 0u);
    EXPECT_EQ(std::vector<uint8_t>(bytes.Target.FieldAt(bytes.TargetRecord, 0), bytes.Target.FieldAt(bytes.TargetRecord, 0) + 8),
              (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_FALSE(Conversion(krtDate, 0, krtInt32, 0, dlaBestFit).Method);  // no such pair
}

TEST(FieldMappers, TextIntoBlobsGoesThroughTheTargetCursor) {
    Conversion wide(krtNullString, 10, krtBlobWideMemo, 0, dlaFail);
    ASSERT_EQ(wide.Run(Text(u"abc")), 0u);
    const int64_t blob = krLoadLE<int64_t>(wide.Target.FieldAt(wide.TargetRecord, 0));
    EXPECT_EQ(wide.Target.Blobs.at(blob).size(), 6u);
    Conversion raw(krtNullString, 10, krtBlob, 0, dlaFail);
    ASSERT_EQ(raw.Run(Text(u"abc")), 0u);
    EXPECT_EQ(raw.Target.Blobs.at(krLoadLE<int64_t>(raw.Target.FieldAt(raw.TargetRecord, 0))).size(), 3u);
    // A failing write leaves no BLOB behind.
    Conversion failing(krtNullString, 10, krtBlob, 0, dlaFail);
    failing.Target.FailBlobWrite = 10245;
    EXPECT_EQ(failing.Run(Text(u"abc")), 10245u);
    EXPECT_TRUE(failing.Target.Blobs.empty());
    EXPECT_EQ(krLoadLE<int64_t>(failing.Target.FieldAt(failing.TargetRecord, 0)), 0);
}

class RecordMapping : public ::testing::Test {
  protected:
    std::vector<uint8_t> SourceRecord(int32_t aCode, int32_t aValue) {
        auto record = Old.NewRecord();
        Old.Fields().SetRecordField(0, record.data(), &aCode);
        Old.Fields().SetRecordField(1, record.data(), &aValue);
        return record;
    }
    FakeEngineCursor Old{u"Orders"}, New{u"Orders2"};
};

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
    for (int32_t i = 0; i < 10000; ++i) {
        auto source = SourceRecord(i, -i);
        Old.Fields().SetFieldByIndexAsVariant(source.data(), 2, Text(u"n" + os::IntToStr(i)));
        if (i % 100 == 0) Old.Fields().SetRecordField(2, source.data(), nullptr);
        auto target = New.NewRecord();
        ASSERT_EQ(engine->MapRecord(source.data(), target.data()), 0u);
        ASSERT_EQ(krLoadLE<int32_t>(New.FieldAt(target, 0)), 42);
        ASSERT_EQ(krLoadLE<int64_t>(New.FieldAt(target, 1)), i);
        ASSERT_EQ(New.Fields().IsRecordFieldNull(2, target.data()), i % 100 == 0);
        if (i % 100 != 0) {
            ASSERT_EQ(New.Fields().GetFieldByIndexAsVariant(target.data(), 2).AsString(), u"n" + os::IntToStr(i));
        }
    }
    engine->BeforeCommit();
}

TEST_F(RecordMapping, FailGivesTheDecoratedMessageNullGivesTheDefault) {
    Old.Fields().AddField(u"Code", u"", krtInt32, 0, 0, true);
    Old.Fields().AddField(u"Val", u"", krtInt32, 0, 0, false);
    static_cast<TkrCompKeyDescriptor&>(Old.Dictionary.IndicesDescriptor()->AddIndex(u"ByCode", 0, idNone, u"").KeyDescriptor())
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
    const EkrBaseException error(10002);
    const std::u16string message = error.GetProcessedErrorString();
    EXPECT_EQ(message,
              u"Invalid field transformation.\r\n\r\nSource Field: [1] Val - Int32\r\nTarget Field: [1] Val - Byte\r\n"
              u"Source Value: 300\r\n\r\nSource Table: Orders\r\nSource Key (Index: ByCode): 7");

    TkrRecordMapperDescriptor nulling;
    nulling.MapAllFieldsByName(Old.Fields(), New.Fields(), dlaNull);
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
        EXPECT_EQ(krLoadLE<uint32_t>(target.FieldAt(t, 0)), std::max(oldCounter, 9u) + 1);
        engine->BeforeCommit();
        EXPECT_EQ(target.AutoInc, std::max(expected, std::max(oldCounter, 9u) + 1));
    }
}

}  // namespace
}  // namespace kr
