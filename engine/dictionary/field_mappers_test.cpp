/*
 * Drives the field mappers from end to end: a value is put into a one-field source record, mapped,
 * and the target record is checked for its result code and contents. Conversion holds the state of
 * one such run, with two fake cursors, two record buffers and the method the mapper factory chose.
 * Its constructor must add the fields before it makes the records and the mapper, and a Run call
 * must come before the target is read. The tests are mainly tables of cases, many of them run once
 * in fail mode and once in best fit. In these tables code 0 is success, 10002 a value that does
 * not fit or convert, and 1 a null result.
 */
#include "engine/dictionary/field_mappers.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <optional>
#include <string>

#include "engine/dictionary/bcd.h"
#include "engine/dictionary/core_descriptor_test_support.h"
#include "engine/dictionary/field_descriptors.h"
#include "engine/dictionary/locale_descriptor.h"
#include "engine/dictionary/mapper_descriptors.h"
#include "engine/dictionary/native_bytes.h"
#include "engine/dictionary/record_engine_test_support.h"
#include "engine/foundation/extended_float.h"
#include "platform/variant.h"

namespace kr {
namespace {

using testing::FakeEngineCursor;

// One field of a table: its type, size, decimals and storage code page (0: none).
struct Side {
    TkrFieldType Type;
    int32_t Units = 0;
    // For text fields the cases repeat the length here to get a fixed-length field, whose trailing
    // blanks are trimmed: {krtShortString, 10, 10} stores "ABC   " as "ABC", while
    // {krtShortString, 10} keeps the three blanks.
    int32_t DecPl = 0;
    uint16_t CodePage = 0;
};

// One value through one mapper: a source field holding a value, a target field receiving it.
struct Conversion {
    // The cursors are declared before Mapper, so they are destroyed after it; the mapper was
    // created from them, and BLOB conversions write through the target cursor.
    FakeEngineCursor Source{u"Old"}, Target{u"New"};
    std::vector<uint8_t> SourceRecord, TargetRecord;
    // Stays null for pairs whose conversion needs no settings, so a null Mapper does not mean that
    // the pair is unsupported. Method tells that.
    std::unique_ptr<TkrBaseFieldMapper> Mapper;
    // Filled in by CreateMapper. It tests false when the pair, its sizes or the data loss action
    // allow no conversion, so the tests check it before they call it.
    TkrMappingMethod Method;

    // An error raised while the mapper is being created leaves through this constructor, so a test
    // of such a failure has to wrap the construction itself and not a later Run.
    Conversion(Side aSource, Side aTarget, TkrDataLossAction aAction) {
        Add(Source, aSource);
        Add(Target, aTarget);
        // A record is requested once its cursor has the field, because the field's type and size
        // decide what the record must hold.
        SourceRecord = Source.NewRecord();
        TargetRecord = Target.NewRecord();
        // Both names are F, the name Add gives to the field on either side. The descriptor is a
        // local and is gone by the time Method is called.
        const TkrFieldMapperDescriptor descriptor(u"F", u"F", aAction);
        Mapper = TkrBaseFieldMapper::CreateMapper(Source, Target, descriptor, Method);
    }
    // Shorthand for pairs without code pages. The decimals come last so that the many cases
    // without a scale can leave them out.
    Conversion(TkrFieldType aSourceType, int32_t aSourceUnits, TkrFieldType aTargetType, int32_t aTargetUnits,
               TkrDataLossAction aAction, int32_t aSourceDecPl = 0, int32_t aTargetDecPl = 0)
        : Conversion(Side{aSourceType, aSourceUnits, aSourceDecPl},
                     Side{aTargetType, aTargetUnits, aTargetDecPl}, aAction) {}

    static void Add(FakeEngineCursor& aCursor, const Side& aSide) {
        TkrFieldDescriptor& field =
            aCursor.Fields().AddField(u"F", u"", aSide.Type, aSide.Units, aSide.DecPl, false);
        // With code page 0 the field gets no locale descriptor at all, which is how the cases
        // reach the default code page of the process.
        if (aSide.CodePage != 0) field.AddLocaleDescriptor().SetOverrideStorageCodepage(aSide.CodePage);
    }
    // Stores the value through the variant setter, so the source bytes take the field's own
    // format. Use RunBytes where the exact bytes matter, as for code pages, length bytes or
    // extended floats.
    uint32_t Run(const os::Variant& aValue) {
        Source.Fields().SetFieldByIndexAsVariant(SourceRecord.data(), 0, aValue);
        return Map();
    }
    // The source field holds these bytes.
    uint32_t RunBytes(const void* aBytes) {
        // No length is passed along, so aBytes must point to at least as many bytes as the source
        // field occupies. FieldBytes pads short values for this reason.
        Source.Fields().SetRecordField(0, SourceRecord.data(), aBytes);
        return Map();
    }
    // The source field holds a BLOB of this content (none for nullopt: BLOB number 0).
    uint32_t RunBlob(std::optional<std::string> aContent) {
        // An empty string is not the same as nullopt: it adds a real BLOB of zero bytes and stores
        // that BLOB's number, while nullopt stores 0.
        const int64_t blobNr =
            aContent ? Source.AddBlob(std::vector<uint8_t>(aContent->begin(), aContent->end())) : 0;
        return RunBytes(&blobNr);
    }
    uint32_t Map() {
        // The method gets two bare field pointers and no records, so it cannot set a null flag.
        // Whether the target should be null is known from the returned code alone.
        const uint32_t code = Method(Source.FieldAt(SourceRecord, 0), Target.FieldAt(TargetRecord, 0));
        // The flag is cleared whatever the code was, so that TargetText reads the stored bytes and
        // not a null. A test must therefore check the code to learn of a null result.
        Target.Fields().SetRecordFieldNull(0, TargetRecord.data(), false);
        return code;
    }
    // Reads the target back through a variant, so the expected texts follow the variant's
    // formatting: a Boolean gives "True", a Currency holding 1.2346 gives "1.2346".
    std::u16string TargetText() {
        return Target.Fields().GetFieldByIndexAsVariant(TargetRecord.data(), 0).AsString();
    }
    // The content of the BLOB the target field names ("" for BLOB number 0).
    std::string TargetBlob() {
        const int64_t blobNr = krLoadLE<int64_t>(Target.FieldAt(TargetRecord, 0));
        if (blobNr == 0) return {};
        const std::vector<uint8_t>& content = Target.Blobs.at(blobNr);
        return std::string(content.begin(), content.end());
    }
    // Returns raw storage, including length bytes and embedded zeroes. aCount must stay within the
    // target field, since nothing here checks it.
    std::string TargetBytes(size_t aCount) {
        const uint8_t* p = Target.FieldAt(TargetRecord, 0);
        return std::string(p, p + aCount);
    }
};

os::Variant Text(std::u16string aText) { return os::Variant(std::move(aText)); }
// Goes from text to BCD directly, without a double in between, so that a decimal tie such as
// 1.23445 reaches the mapper as an exact tie.
os::Variant Bcd(std::u16string_view aText) { return krFmtBcdToVariant(krStrToFmtBcd(aText)); }

// Runs each value through a new Conversion per mode, so one table row states both what fail mode
// refuses and what best fit stores instead.
TEST(FieldMappers, GridOfPairsInFailAndBestFitMode) {
    struct Case {
        TkrFieldType Source;
        int32_t SourceUnits;
        TkrFieldType Target;
        int32_t TargetUnits;
        os::Variant Value;
        // The code expected from dlaFail. Best fit has no column of its own, because it is
        // expected to return 0 wherever Best is given.
        uint32_t FailCode;
        std::u16string Fail;  // the target's text after a fail-mode success
        // Left empty, it switches off the best-fit checks for that row, both code and text. Text
        // targets keep the leading characters, and the sign counts as one: -12345 into 5
        // characters gives "-1234". A formatted BCD target keeps the trailing digits instead:
        // 123456 into 5 digits gives "23456".
        std::u16string Best;
        int32_t SourceDecPl = 0, TargetDecPl = 0;
    };
    // Numeric sources saturate in best fit, so 300 into a byte gives 255, but text wraps: "300"
    // gives 300 - 256 = 44, and "70000" into 16 bits gives 70000 - 65536 = 4464. Ties go to the
    // even neighbour: 2.5 becomes 2 and 3.5 becomes 4, and at four decimals 1.23445 becomes 1.2344
    // while -1.23455 becomes -1.2346. The value 4294967296 is 2^32, whose low 32 bits are zero, so
    // it turns out True just when the whole 64 bits are tested.
    const Case cases[] = {
        {krtInt8, 0, krtChar, 0, os::Variant::FromInt32(7), 0, u"7", u"7"},
        {krtInt8, 0, krtChar, 0, os::Variant::FromInt32(12), 10002, u"", u"1"},
        {krtInt8, 0, krtChar, 0, os::Variant::FromInt32(-3), 10002, u"", u"-"},
        {krtInt16, 0, krtByte, 0, os::Variant::FromInt32(300), 10002, u"", u"255"},
        {krtInt16, 0, krtWord32, 0, os::Variant::FromInt32(-1), 10002, u"", u"0"},
        {krtInt16, 0, krtWideString, 5, os::Variant::FromInt32(12345), 0, u"12345", u"12345"},
        {krtInt16, 0, krtWideString, 5, os::Variant::FromInt32(-12345), 10002, u"", u"-1234"},
        {krtInt32, 0, krtBoolean, 0, os::Variant::FromInt32(1), 0, u"True", u"True"},
        {krtInt32, 0, krtBoolean, 0, os::Variant::FromInt32(2), 10002, u"", u"True"},
        {krtInt32, 0, krtNullString, 4, os::Variant::FromInt32(123456), 10002, u"", u"1234"},
        {krtInt32, 0, krtBCD, 10, os::Variant::FromInt32(100000000), 10002, u"", u"", 0, 2},
        {krtInt64, 0, krtCurrency, 0, os::Variant::FromInt64(1000000000000000000), 0, u"922337203685477",
         u"922337203685477"},
        {krtInt64, 0, krtFmtBCD, 5, os::Variant::FromInt64(123456), 10002, u"", u"23456"},
        {krtInt64, 0, krtBoolean, 0, os::Variant::FromInt64(4294967296), 10002, u"", u"True"},
        {krtWord16, 0, krtInt16, 0, os::Variant::FromInt32(40000), 10002, u"", u"32767"},
        {krtWord32, 0, krtInt32, 0, os::Variant::FromInt64(3000000000), 10002, u"", u"2147483647"},
        {krtDouble, 0, krtInt32, 0, os::Variant::FromDouble(2.5), 10002, u"", u"2"},
        {krtDouble, 0, krtInt32, 0, os::Variant::FromDouble(3.5), 10002, u"", u"4"},
        {krtDouble, 0, krtInt32, 0, os::Variant::FromDouble(1e20), 10002, u"", u"2147483647"},
        {krtDouble, 0, krtInt32, 0, os::Variant::FromDouble(7.0), 0, u"7", u"7"},
        {krtDouble, 0, krtShortString, 10, os::Variant::FromDouble(1.0 / 3), 10002, u"", u"0.33333333"},
        {krtDouble, 0, krtInt64, 0, os::Variant::FromDouble(9223372036854775808.0), 10002, u"",
         u"9223372036854775807"},
        {krtDouble, 0, krtSingle, 0, os::Variant::FromDouble(-1e300), 10002, u"", u"-3.40282346638529E38"},
        {krtCurrency, 0, krtByte, 0, os::Variant::FromDouble(255.6), 10002, u"", u"255"},
        {krtCurrency, 0, krtByte, 0, os::Variant::FromDouble(255.4), 10002, u"", u"255"},
        {krtCurrency, 0, krtInt8, 0, os::Variant::FromDouble(2.5), 10002, u"", u"2"},
        {krtFmtBCD, 10, krtFmtBCD, 10, Bcd(u"1.2345"), 10002, u"", u"1.23", 4, 2},
        {krtFmtBCD, 10, krtInt32, 0, Bcd(u"12.5"), 10002, u"", u"12", 1, 0},
        {krtFmtBCD, 10, krtByte, 0, Bcd(u"300"), 10002, u"", u"255"},
        {krtFmtBCD, 10, krtCurrency, 0, Bcd(u"1.2345"), 0, u"1.2345", u"1.2345", 5, 0},
        {krtFmtBCD, 10, krtInt32, 0, Bcd(u"-12.5"), 10002, u"", u"-12", 1, 0},
        {krtFmtBCD, 10, krtWord16, 0, Bcd(u"-5"), 10002, u"", u"0"},
        {krtFmtBCD, 10, krtCurrency, 0, Bcd(u"1.23456"), 10002, u"", u"1.2346", 5, 0},
        {krtFmtBCD, 12, krtDouble, 0, Bcd(u"123456789.5"), 0, u"123456789.5", u"123456789.5", 1, 0},
        {krtFmtBCD, 10, krtCurrency, 0, Bcd(u"-1.23455"), 10002, u"", u"-1.2346", 5, 0},
        {krtFmtBCD, 10, krtCurrency, 0, Bcd(u"1.23445"), 10002, u"", u"1.2344", 5, 0},
        {krtShortString, 20, krtInt32, 0, Text(u"12abc"), 10002, u"", u"12"},
        {krtShortString, 20, krtInt32, 0, Text(u"$1F"), 0, u"31", u"31"},
        {krtShortString, 20, krtInt32, 0, Text(u"  42"), 0, u"42", u"42"},
        {krtShortString, 12, krtShortString, 10, Text(u"abcdefghijkl"), 10002, u"", u"abcdefghij"},
        {krtShortString, 10, krtShortString, 10, Text(u"abcdefghij"), 0, u"abcdefghij", u"abcdefghij"},
        {krtNullString, 20, krtByte, 0, Text(u"300"), 10002, u"", u"44"},
        {krtNullString, 20, krtInt16, 0, Text(u"70000"), 10002, u"", u"4464"},
        {krtNullString, 20, krtBoolean, 0, Text(u"maybe"), 10002, u"", u"False"},
        {krtNullString, 20, krtBoolean, 0, Text(u"yes"), 0, u"True", u"True"},
        {krtNullString, 20, krtDouble, 0, Text(u"1,5"), 10002, u"", u"1"},
        {krtNullString, 20, krtDouble, 0, Text(u"1.5e3"), 0, u"1500", u"1500"},
        {krtNullString, 20, krtCurrency, 0, Text(u"1.23456"), 0, u"1.2346", u"1.2346"},
        {krtNullString, 20, krtBoolean, 0, Text(u"TRUE"), 0, u"True", u"True"},
        {krtNullString, 20, krtBoolean, 0, Text(u"t"), 0, u"True", u"True"},
        {krtNullString, 20, krtBoolean, 0, Text(u""), 10002, u"", u"False"},
        {krtNullString, 20, krtCurrency, 0, Text(u"abc"), 10002, u"", u"0"},
        {krtNullString, 20, krtInt32, 0, Text(u"42 "), 10002, u"", u"42"},
        {krtNullString, 20, krtInt32, 0, Text(u"0x1F"), 0, u"31", u"31"},
        {krtNullString, 20, krtInt32, 0, Text(u"5000000000"), 10002, u"", u""},
        {krtWideString, 10, krtNullString, 3, Text(u"abcd"), 10002, u"", u"abc"},
        {krtChar, 0, krtBoolean, 0, Text(u"t"), 10002, u"", u"True"},
        {krtChar, 0, krtBoolean, 0, Text(u"T"), 0, u"True", u"True"},
        {krtChar, 0, krtBoolean, 0, Text(u"X"), 10002, u"", u"True"},
        {krtWideChar, 0, krtInt32, 0, Text(u"A"), 10002, u"", u"0"},
        {krtWideChar, 0, krtInt32, 0, Text(u"7"), 0, u"7", u"7"},
        {krtWideChar, 0, krtBoolean, 0, Text(u"T"), 10002, u"", u"False"},
    };
    for (const Case& c : cases) {
        for (TkrDataLossAction action : {dlaFail, dlaBestFit}) {
            Conversion conversion(c.Source, c.SourceUnits, c.Target, c.TargetUnits, action, c.SourceDecPl,
                                  c.TargetDecPl);
            // The names are UTF-16 and are narrowed unit by unit, which is enough for plain ASCII
            // type names. The trace tells the rows of the table apart when a check in the loop
            // fails.
            SCOPED_TRACE(
                std::string(krFieldTypeValueNames[c.Source].begin(), krFieldTypeValueNames[c.Source].end()) +
                " -> " +
                std::string(krFieldTypeValueNames[c.Target].begin(), krFieldTypeValueNames[c.Target].end()) +
                (action == dlaFail ? " fail" : " best"));
            // Method is called next, so an empty one must stop here. ASSERT leaves the whole test,
            // and the rows after this one do not run.
            ASSERT_TRUE(conversion.Method);
            const uint32_t code = conversion.Run(c.Value);
            if (action == dlaFail) {
                EXPECT_EQ(code, c.FailCode);
                // After a refusal the target's contents are not specified by the table, so the
                // text is compared on success alone.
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

// These types are checked on their raw storage: a date is a count of days in 32 bits, a time is
// milliseconds in 32 bits, and a DateTime is milliseconds in a double.
TEST(FieldMappers, DatesGuidsAndBytes) {
    Conversion date(krtDate, 0, krtDateTime, 0, dlaFail);
    // The bytes are little-endian: 0x000A955A is 693594, the day number of 1899-12-30.
    date.Source.Fields().SetRecordField(0, date.SourceRecord.data(), "\x5A\x95\x0A\x00");  // 693594
    ASSERT_EQ(
        date.Method(date.Source.FieldAt(date.SourceRecord, 0), date.Target.FieldAt(date.TargetRecord, 0)),
        0u);
    // The expected value is 693594 days x 86400000 milliseconds per day.
    EXPECT_EQ(krLoadLE<double>(date.Target.FieldAt(date.TargetRecord, 0)), 59926521600000.0);

    for (TkrDataLossAction action : {dlaFail, dlaBestFit}) {
        Conversion toDate(krtDateTime, 0, krtDate, 0, action);
        // That is 2.5 x 86400000, two days and twelve hours. A date cannot hold the half day, so
        // fail mode refuses it and best fit keeps day 2.
        const double noonOfDay2 = 216000000.0;
        toDate.Source.Fields().SetRecordField(0, toDate.SourceRecord.data(), &noonOfDay2);
        const uint32_t code = toDate.Method(toDate.Source.FieldAt(toDate.SourceRecord, 0),
                                            toDate.Target.FieldAt(toDate.TargetRecord, 0));
        EXPECT_EQ(code, action == dlaFail ? 10002u : 0u);
        if (action == dlaBestFit) {
            EXPECT_EQ(krLoadLE<int32_t>(toDate.Target.FieldAt(toDate.TargetRecord, 0)), 2);
        }
    }
    // Time to DateTime has no method in fail mode; best fit stores the time on 1899-12-30.
    EXPECT_FALSE(Conversion(krtTime, 0, krtDateTime, 0, dlaFail).Method);
    Conversion time(krtTime, 0, krtDateTime, 0, dlaBestFit);
    // Twelve hours in milliseconds: 12 x 3600 x 1000.
    const int32_t noon = 43200000;
    time.Source.Fields().SetRecordField(0, time.SourceRecord.data(), &noon);
    ASSERT_EQ(
        time.Method(time.Source.FieldAt(time.SourceRecord, 0), time.Target.FieldAt(time.TargetRecord, 0)),
        0u);
    // The base is the same 693594 x 86400000 as above, with the time of day added in milliseconds.
    EXPECT_EQ(krLoadLE<double>(time.Target.FieldAt(time.TargetRecord, 0)), 59926521600000.0 + noon);

    // The text form has 38 characters: 32 hex digits, 4 hyphens and 2 braces. A short string of 38
    // is nevertheless refused when the mapper is created, and 39 is the length that is accepted
    // here.
    EXPECT_FALSE(Conversion(krtGuid, 0, krtShortString, 38, dlaFail).Method);
    Conversion guid(krtGuid, 0, krtShortString, 39, dlaFail);
    EXPECT_EQ(guid.Run(Text(u"{01234567-89AB-CDEF-0123-456789ABCDEF}")), 0u);
    EXPECT_EQ(guid.TargetText(), u"{01234567-89AB-CDEF-0123-456789ABCDEF}");

    // Both sizes are known before any value is, so fail mode refuses 10 bytes into 8 at creation,
    // by giving no method. Best fit copies the first 8 bytes and returns 0.
    EXPECT_FALSE(Conversion(krtByteArray, 10, krtByteArray, 8, dlaFail).Method);
    Conversion bytes(krtByteArray, 10, krtByteArray, 8, dlaBestFit);
    EXPECT_EQ(bytes.Run(os::Variant::FromBytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10})), 0u);
    EXPECT_EQ(std::vector<uint8_t>(bytes.Target.FieldAt(bytes.TargetRecord, 0),
                                   bytes.Target.FieldAt(bytes.TargetRecord, 0) + 8),
              (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_FALSE(Conversion(krtDate, 0, krtInt32, 0, dlaBestFit).Method);  // no such pair
}

TEST(FieldMappers, TextIntoBlobsGoesThroughTheTargetCursor) {
    Conversion wide(krtNullString, 10, krtBlobWideMemo, 0, dlaFail);
    ASSERT_EQ(wide.Run(Text(u"abc")), 0u);
    const int64_t blob = krLoadLE<int64_t>(wide.Target.FieldAt(wide.TargetRecord, 0));
    // Three characters at two bytes each, with no terminator stored.
    EXPECT_EQ(wide.Target.Blobs.at(blob).size(), 6u);
    Conversion raw(krtNullString, 10, krtBlob, 0, dlaFail);
    ASSERT_EQ(raw.Run(Text(u"abc")), 0u);
    // A raw BLOB takes the source's bytes as they are, so three characters give 3 bytes, again
    // without the terminator.
    EXPECT_EQ(raw.Target.Blobs.at(krLoadLE<int64_t>(raw.Target.FieldAt(raw.TargetRecord, 0))).size(), 3u);
    // A failing write leaves no BLOB behind.
    Conversion failing(krtNullString, 10, krtBlob, 0, dlaFail);
    // Makes the fake cursor fail its BLOB write with this code, which the mapper must hand back
    // unchanged instead of turning it into 10002.
    failing.Target.FailBlobWrite = 10245;
    EXPECT_EQ(failing.Run(Text(u"abc")), 10245u);
    EXPECT_TRUE(failing.Target.Blobs.empty());
    // The field must not name a BLOB that is gone. Number 0 stands for no BLOB.
    EXPECT_EQ(krLoadLE<int64_t>(failing.Target.FieldAt(failing.TargetRecord, 0)), 0);
}

// Pins the class for a pair in two ways: by the name lookup, which sees just the two types, and by
// the object that is really created, where there is one.
TEST(FieldMappers, EachPairIsServedByItsNamedClass) {
    struct Case {
        TkrFieldType Source;
        int32_t SourceUnits;
        TkrFieldType Target;
        int32_t TargetUnits;
        std::u16string_view Class;
        bool Object;  // whether the class keeps the pair's settings in an object
    };
    // The class does not always carry the source type's name: krtAutoInc is served by
    // TkrWord32Mapper, krtBCD by TkrCurrencyMapper and krtExtended into krtFmtBCD by
    // TkrFmtBCDMapper. One class may also work with and without an object: TkrInt16Mapper needs
    // none for krtByte but has one for a krtShortString of 10.
    const Case cases[] = {
        {krtInt16, 0, krtByte, 0, u"TkrInt16Mapper", false},
        {krtInt16, 0, krtShortString, 10, u"TkrInt16Mapper", true},
        {krtAutoInc, 0, krtInt32, 0, u"TkrWord32Mapper", false},
        {krtByte, 0, krtBCD, 10, u"TkrByte8Mapper", true},
        {krtBCD, 0, krtDouble, 0, u"TkrCurrencyMapper", false},
        {krtBoolean, 0, krtNullString, 5, u"TkrBooleanMapper", false},
        {krtDouble, 0, krtDateTime, 0, u"TkrDoubleMapper", false},
        {krtDateTime, 0, krtDouble, 0, u"TkrDateTimeMapper", false},
        {krtDate, 0, krtWideString, 20, u"TkrDateMapper", true},
        {krtTime, 0, krtTime, 0, u"TkrTimeMapper", false},
        {krtGuid, 0, krtByteArray, 16, u"TkrGuidMapper", false},
        {krtExtended, 0, krtFmtBCD, 20, u"TkrFmtBCDMapper", true},
        {krtShortString, 10, krtShortString, 10, u"TkrShortStringToShortStringMapper", true},
        {krtShortString, 10, krtNullString, 10, u"TkrShortStringToNullStringMapper", true},
        {krtNullString, 10, krtNullString, 10, u"TkrNullStringToNullStringMapper", true},
        {krtNullString, 10, krtShortString, 10, u"TkrNullStringToShortStringMapper", true},
        {krtWideString, 10, krtNullString, 10, u"TkrWideStringToAnsiStringMapper", true},
        {krtNullString, 10, krtWideString, 10, u"TkrAnsiStringToWideStringMapper", true},
        {krtWideString, 10, krtWideString, 10, u"TkrWideStringToWideStringMapper", true},
        {krtShortString, 10, krtInt32, 0, u"TkrShortStringMapper", true},
        {krtNullString, 10, krtDate, 0, u"TkrNullStringMapper", true},
        {krtWideString, 10, krtGuid, 0, u"TkrWideStringMapper", true},
        {krtChar, 0, krtInt32, 0, u"TkrCharMapper", false},
        {krtWideChar, 0, krtShortString, 5, u"TkrWideCharMapper", true},
        {krtByteArray, 10, krtGuid, 0, u"TkrByteArrayMapper", true},
        {krtBlob, 0, krtBlobMemo, 0, u"TkrBlobMapper", true},
        {krtBlobMemo, 0, krtBlobMemo, 0, u"TkrBlobMemoToBlobMemoMapper", true},
        {krtBlobMemo, 0, krtBlobWideMemo, 0, u"TkrBlobMemoToBlobWideMemoMapper", true},
        {krtBlobWideMemo, 0, krtBlobMemo, 0, u"TkrBlobWideMemoToBlobMemoMapper", true},
        {krtNullString, 10, krtBlob, 0, u"TkrNullStringToBlobMapper", true},
        {krtShortString, 10, krtBlobGraphic, 0, u"TkrShortStringToBlobMapper", true},
        {krtWideString, 10, krtBlobMemo, 0, u"TkrWideStringToBlobMapper", true},
        {krtBlob, 0, krtNullString, 10, u"TkrBlobToNullStringMapper", true},
        {krtBlobGraphic, 0, krtShortString, 10, u"TkrBlobToShortStringMapper", true},
        {krtBlobMemo, 0, krtWideString, 10, u"TkrBlobToWideStringMapper", true},
        {krtBlobWideMemo, 0, krtNullString, 10, u"TkrBlobWideMemoToAnsiStringMapper", true},
        {krtBlobWideMemo, 0, krtWideString, 10, u"TkrBlobWideMemoToWideStringMapper", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.Class.begin(), c.Class.end()));
        EXPECT_EQ(krFieldMapperClassNames(c.Source, c.Target),
                  std::vector<std::u16string>{std::u16string(c.Class)});
        // Best fit is used because fail mode can leave a known pair without a method, as krtTime
        // into krtDateTime does.
        Conversion conversion(c.Source, c.SourceUnits, c.Target, c.TargetUnits, dlaBestFit);
        EXPECT_TRUE(conversion.Method);
        // This has to be an ASSERT, since the next check dereferences Mapper when an object is
        // expected.
        ASSERT_EQ(conversion.Mapper != nullptr, c.Object);
        if (c.Object) {
            EXPECT_EQ(conversion.Mapper->ClassName(), c.Class);
        }
    }
    // Equal types are no guarantee of a mapper: krtInterval has none even into itself. The first
    // pair is spelled out so that the list gets its element type; the others then need braces
    // alone.
    for (const auto& [source, target] :
         {std::pair{krtDate, krtInt32}, {krtInterval, krtInterval}, {krtGuid, krtChar}}) {
        EXPECT_TRUE(krFieldMapperClassNames(source, target).empty());
        EXPECT_FALSE(Conversion(source, 0, target, 0, dlaBestFit).Method);
    }
}

// A source field's bytes: aPrefix, then zeroes.
std::array<uint8_t, 64> FieldBytes(std::string_view aPrefix) {
    // The zeroed tail ends null-terminated and wide strings, and lets a field be filled from a
    // value shorter than its storage.
    std::array<uint8_t, 64> bytes{};
    // Nothing checks the length: aPrefix must not exceed 64 bytes.
    std::memcpy(bytes.data(), aPrefix.data(), aPrefix.size());
    return bytes;
}

// Code page errors are raised as exceptions and not returned as codes. The message names the
// mapper class, its method and the system function that failed, so these cases also show which
// method a pair and an action select.
TEST(FieldMappers, CodePageFailuresNameTheClassAndTheMethod) {
    // A number that the conversions cannot use as a code page, so that they fail on whichever side
    // carries it.
    constexpr uint16_t kUnusable = 12345;
    using namespace std::string_view_literals;
    struct Case {
        Side Source, Target;
        TkrDataLossAction Action;
        std::string_view Value;
        // Has the form Class.Method/Function. For short string targets best fit and fail mode
        // select different methods, ToShortStringConvert and ToShortStringConvertCheck, whereas
        // the null-terminated targets here expect the Check method in best fit too.
        std::u16string_view Context;
    };
    // A short string starts with its length byte, and wide text is UTF-16 in little-endian order.
    // The literals are split after \x02 because a hex escape swallows every hex digit that
    // follows, and "ab" would become part of the number. The sv suffix keeps embedded zeroes that
    // a plain C string would stop at.
    const Case cases[] = {
        {{krtShortString, 10, 0, kUnusable},
         {krtShortString, 10, 0, 1252},
         dlaBestFit,
         "\x02"
         "ab"sv,
         u"TkrShortStringToShortStringMapper.ToShortStringConvert/MultiByteToWideChar"},
        {{krtShortString, 10, 0, kUnusable},
         {krtShortString, 10, 0, 1252},
         dlaFail,
         "\x02"
         "ab"sv,
         u"TkrShortStringToShortStringMapper.ToShortStringConvertCheck/MultiByteToWideChar"},
        {{krtShortString, 10, 0, kUnusable},
         {krtNullString, 10, 0, 1252},
         dlaBestFit,
         "\x02"
         "ab"sv,
         u"TkrShortStringToNullStringMapper.ToNullStringConvertCheck/MultiByteToWideChar"},
        {{krtNullString, 10, 0, kUnusable},
         {krtNullString, 10, 0, 1252},
         dlaBestFit,
         "ab"sv,
         u"TkrNullStringToNullStringMapper.ToNullStringConvertCheck/MultiByteToWideChar"},
        {{krtNullString, 10, 0, kUnusable},
         {krtShortString, 10, 0, 1252},
         dlaNull,
         "ab"sv,
         u"TkrNullStringToShortStringMapper.ToShortStringConvertCheck/MultiByteToWideChar"},
        {{krtWideString, 10},
         {krtShortString, 10, 0, kUnusable},
         dlaBestFit,
         "a\0b\0"sv,
         u"TkrWideStringToAnsiStringMapper.ToShortStringConvert/WideCharToMultiByte"},
        {{krtWideString, 10},
         {krtNullString, 10, 0, kUnusable},
         dlaFail,
         "a\0b\0"sv,
         u"TkrWideStringToAnsiStringMapper.ToNullStringConvertCheck/WideCharToMultiByte"},
        {{krtNullString, 10, 0, kUnusable},
         {krtWideString, 10},
         dlaFail,
         "ab"sv,
         u"TkrAnsiStringToWideStringMapper.FromNullStringConvertCheck/MultiByteToWideChar"},
        {{krtShortString, 10, 0, kUnusable},
         {krtWideString, 10},
         dlaBestFit,
         "\x02"
         "ab"sv,
         u"TkrAnsiStringToWideStringMapper.FromShortStringConvert/MultiByteToWideChar"},
        {{krtChar, 0, 0, kUnusable},
         {krtWideChar},
         dlaFail,
         "a"sv,
         u"TkrWideCharMapper.ToWideCharConvertCheck/MultiByteToWideChar"},
        {{krtChar, 0, 0, kUnusable},
         {krtWideString, 5},
         dlaFail,
         "a"sv,
         u"TkrWideCharMapper.ToWideStringConvertCheck/MultiByteToWideChar"},
        {{krtChar, 0, 0, 1252},
         {krtNullString, 5, 0, kUnusable},
         dlaFail,
         "a"sv,
         u"TkrCharMapper.ToNullStringConvertCheck/WideCharToMultiByte"},
        {{krtWideChar},
         {krtShortString, 5, 0, kUnusable},
         dlaFail,
         "a\0"sv,
         u"TkrWideCharMapper.ToShortStringConvertCheck/WideCharToMultiByte"},
        {{krtWideChar},
         {krtNullString, 5, 0, kUnusable},
         dlaBestFit,
         "a\0"sv,
         u"TkrWideCharMapper.ToNullStringConvertCheck/WideCharToMultiByte"},
        {{krtWideString, 10},
         {krtChar, 0, 0, kUnusable},
         dlaFail,
         "a\0b\0"sv,
         u"TkrWideStringMapper.ToAnsiCharConvert/WidecharToMultiByte"},
        {{krtByteArray, 4, 0, kUnusable},
         {krtWideString, 10},
         dlaBestFit,
         "abcd"sv,
         u"TkrByteArrayMapper.ToWideString/MultiByteToWideChar"},
        {{krtByteArray, 4, 0, kUnusable},
         {krtWideString, 10},
         dlaFail,
         "abcd"sv,
         u"TkrByteArrayMapper.ToWideStringCheck/MultiByteToWideChar"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.Context.begin(), c.Context.end()));
        Conversion conversion(c.Source, c.Target, c.Action);
        // For these pairs the unusable code page does not hinder creation. The error appears when
        // a value is converted.
        ASSERT_TRUE(conversion.Method);
        const auto bytes = FieldBytes(c.Value);
        // The conversion runs twice, here for the message and below for the code. RunBytes stores
        // the source bytes anew each time, so the second run starts from the same input.
        const std::u16string message = testing::MessageOf([&] { conversion.RunBytes(bytes.data()); });
        EXPECT_TRUE(testing::Contains(message, c.Context)) << std::string(message.begin(), message.end());
        EXPECT_EQ(testing::ErrorCodeOf([&] { conversion.RunBytes(bytes.data()); }), 11047u);
    }
    // A code page whose information cannot be had refuses the mapper at creation.
    EXPECT_EQ(testing::ErrorCodeOf([] {
                  // Text into a number behaves differently from text into text: the constructor
                  // already throws, and no value is ever mapped.
                  Conversion(Side{krtNullString, 10, 0, kUnusable}, Side{krtInt32}, dlaFail);
              }),
              11047u);
}

// The 10-byte extended form of significand x 2^(aExponent - 16383 - 63).
std::array<uint8_t, 10> Extended(uint64_t aSignificand, uint16_t aExponent, bool aNegative = false) {
    std::array<uint8_t, 10> bytes{};
    // The top bit of the significand is the integer bit, which leaves 63 fraction bits. For
    // 0xA000000000000000 with exponent 16384 this gives 1.25 x 2^63 x 2^(1 - 63) = 2.5.
    krStoreLE<uint64_t>(bytes.data(), aSignificand);
    // Exponent and sign share the last two bytes, with the sign in the top bit.
    krStoreLE<uint16_t>(bytes.data() + 8, static_cast<uint16_t>(aExponent | (aNegative ? 0x8000 : 0)));
    return bytes;
}

// The number of digits kept depends on the source format and not on the room in the target.
// Rounding to that number does not count as data loss, but digits beyond the target's scale do.
TEST(FieldMappers, FloatsIntoFormattedBcdKeepTheDigitsOfTheirFormat) {
    struct Case {
        std::array<uint8_t, 10> Value;
        // Units is the total number of digits and DecPl how many of them follow the point.
        int32_t Units, DecPl;
        std::u16string Text;
    };
    // With exponent 16383 + 63 the significand is the integer value itself. The 20-digit values
    // are rounded to 19 digits: in ...7885 the digit before the final 5 is 8, already even, so the
    // result is ...7880, while in ...7895 the 9 is odd and goes up to ...7900.
    const Case cases[] = {
        {Extended(0x8000000000000001, 16383 + 63), 20, 0, u"9223372036854775809"},    // 2^63 + 1: 19 digits
        {Extended(0xAAAAAAAAAAAAAAAB, 16383 - 2), 30, 25, u"0.3333333333333333333"},  // 1/3
        {Extended(0xA000000000000000, 16384, true), 10, 2, u"-2.5"},
        {Extended(12345678901234567885u, 16383 + 63), 20, 0, u"12345678901234567880"},  // ties to even
        {Extended(12345678901234567895u, 16383 + 63), 20, 0, u"12345678901234567900"},
        {Extended(0, 0), 10, 2, u"0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.Text.begin(), c.Text.end()));
        for (TkrDataLossAction action : {dlaFail, dlaBestFit}) {
            Conversion conversion(krtExtended, 0, krtFmtBCD, c.Units, action, 0, c.DecPl);
            // Both modes expect the same code and text, because these values lose nothing that the
            // target could have held.
            ASSERT_EQ(conversion.RunBytes(c.Value.data()), 0u);
            EXPECT_EQ(conversion.TargetText(), c.Text);
        }
    }
    // Beyond the target's scale: fail mode refuses, best fit keeps what fits.
    Conversion third(krtExtended, 0, krtFmtBCD, 10, dlaFail, 0, 4);
    EXPECT_EQ(third.RunBytes(Extended(0xAAAAAAAAAAAAAAAB, 16383 - 2).data()), 10002u);
    Conversion thirdBest(krtExtended, 0, krtFmtBCD, 10, dlaBestFit, 0, 4);
    EXPECT_EQ(thirdBest.RunBytes(Extended(0xAAAAAAAAAAAAAAAB, 16383 - 2).data()), 0u);
    EXPECT_EQ(thirdBest.TargetText(), u"0.3333");
    // An infinity has no decimal form.
    Conversion infinity(krtExtended, 0, krtFmtBCD, 10, dlaBestFit, 0, 2);
    // The largest exponent, 0x7FFF, with just the integer bit set encodes infinity. This is a case
    // where best fit returns an error too, as there is no nearest value to store.
    EXPECT_EQ(infinity.RunBytes(Extended(0x8000000000000000, 0x7FFF).data()), 10002u);
    // Single and double sources round to 7 and 15 digits.
    Conversion single(krtSingle, 0, krtFmtBCD, 20, dlaFail, 0, 10);
    // The nearest float is about 0.1000000015, which would show in a scale of 10 if the value were
    // not first rounded to 7 digits.
    const float tenth = 0.1f;
    ASSERT_EQ(single.RunBytes(&tenth), 0u);
    EXPECT_EQ(single.TargetText(), u"0.1");
    Conversion dbl(krtDouble, 0, krtFmtBCD, 20, dlaFail, 0, 18);
    // The scale of 18 has room for more digits, so the 15 in the result come from the rounding for
    // a double.
    const double third15 = 1.0 / 3;
    ASSERT_EQ(dbl.RunBytes(&third15), 0u);
    EXPECT_EQ(dbl.TargetText(), u"0.333333333333333");
}

TEST(FieldMappers, TextIntoTextTrimsForFixedLengthAndCutsWholeCharacters) {
    using namespace std::string_literals;
    struct Case {
        Side Source, Target;
        // Short strings include their length byte here, and the s suffix keeps embedded zeroes.
        std::string Value;  // the source field's bytes
        uint32_t FailCode;
        // Fail is left empty where FailCode is not 0, since the target is then not read. A
        // trailing \0 in these texts is compared as well, and so checks the terminator.
        std::string Fail, Best;  // the target's first bytes
    };
    // In code page 932 the two leading letters take 2 bytes and the next character 2 more. The
    // fifth byte of the target cannot hold half a character, so the text ends after 4 bytes.
    // Between 1252 and 850 the last letter of "caf\xE9" changes its byte from E9 to 82, which
    // shows that the text was converted and not copied.
    const Case cases[] = {
        {{krtShortString, 10},
         {krtShortString, 10, 10},
         "\x06"
         "ABC   "s,
         0,
         "\x03"
         "ABC"s,
         "\x03"
         "ABC"s},
        {{krtShortString, 10},
         {krtShortString, 10},
         "\x06"
         "ABC   "s,
         0,
         "\x06"
         "ABC   "s,
         "\x06"
         "ABC   "s},
        {{krtShortString, 10, 10},
         {krtShortString, 10, 10},
         "\x03"
         "ABC"s,
         0,
         "\x03"
         "ABC"s,
         "\x03"
         "ABC"s},
        // Best fit cuts first, then drops the blanks the cut left.
        {{krtShortString, 10},
         {krtShortString, 4, 4},
         "\x07"
         "ab   cd"s,
         10002,
         "",
         "\x02"
         "ab"s},
        {{krtWideString, 10}, {krtShortString, 5, 5}, " \0 \0 \0"s, 0, "\x00"s, "\x00"s},
        // A multi-byte target shorter than the source: whole characters only (the third and fourth take two
        // bytes).
        {{krtNullString, 10, 0, 932},
         {krtNullString, 5, 0, 932},
         "ab\x82\xA0\x82\xA2"
         "c"s,
         10002,
         "",
         "ab\x82\xA0\0"s},
        {{krtShortString, 12},
         {krtShortString, 10},
         "\x0C"
         "abcdefghijkl"s,
         10002,
         "",
         "\x0A"
         "abcdefghij"s},
        {{krtShortString, 12},
         {krtShortString, 10},
         "\x0B"
         "abcdefghijk"s,
         10002,
         "",
         "\x0A"
         "abcdefghij"s},
        {{krtNullString, 10, 0, 1252},
         {krtShortString, 10, 0, 850},
         "caf\xE9"s,
         0,
         "\x04"
         "caf\x82"s,
         "\x04"
         "caf\x82"s},
        {{krtShortString, 10, 0, 1252},
         {krtWideString, 3},
         "\x04"
         "caf\xE9"s,
         10002,
         "",
         "c\0a\0f\0\0\0"s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Best);
        for (TkrDataLossAction action : {dlaFail, dlaBestFit}) {
            Conversion conversion(c.Source, c.Target, action);
            ASSERT_TRUE(conversion.Method);
            const auto bytes = FieldBytes(c.Value);
            const uint32_t code = conversion.RunBytes(bytes.data());
            // Best fit shortens the text and reports success, so the cut can be seen in the bytes
            // alone.
            EXPECT_EQ(code, action == dlaFail ? c.FailCode : 0u);
            const std::string& expected = action == dlaFail ? c.Fail : c.Best;
            if (code == 0) {
                EXPECT_EQ(conversion.TargetBytes(expected.size()), expected);
            }
        }
    }
}

// Distinguishes two routes by the CopyPrimCalls counter of the target cursor: 1 when the storage
// copies the content as it is, 0 when the mapper reads, converts and writes it.
TEST(FieldMappers, BlobToBlobCopiesOrConvertsTheContent) {
    using namespace std::string_literals;
    // Raw BLOBs and memos of one code page are copied by the storage.
    Conversion copy({krtBlob}, {krtBlobGraphic}, dlaFail);
    ASSERT_EQ(copy.RunBlob("\x01\x02\x00\x03"s), 0u);
    EXPECT_EQ(copy.TargetBlob(), "\x01\x02\x00\x03"s);
    EXPECT_EQ(copy.Target.CopyPrimCalls, 1);
    // Equal code pages make a conversion needless, so the copying route is expected for memos as
    // well.
    Conversion sameCodePage({krtBlobMemo, 0, 0, 1252}, {krtBlobMemo, 0, 0, 1252}, dlaFail);
    ASSERT_EQ(sameCodePage.RunBlob("caf\xE9"s), 0u);
    EXPECT_EQ(sameCodePage.TargetBlob(), "caf\xE9"s);
    EXPECT_EQ(sameCodePage.Target.CopyPrimCalls, 1);

    struct Case {
        Side Source, Target;
        std::string Content, Expected;
    };
    // A raw BLOB target gets the characters without conversion: wide text stays UTF-16, and a
    // short string loses its length byte. From wide memos only whole two-byte units are taken, so
    // 7 bytes give 3 characters.
    const Case cases[] = {
        {{krtBlobMemo, 0, 0, 1252}, {krtBlobMemo, 0, 0, 850}, "caf\xE9"s, "caf\x82"s},
        {{krtBlobMemo, 0, 0, 1252}, {krtBlobWideMemo}, "caf\xE9"s, "c\0a\0f\0\xE9\0"s},
        {{krtBlobMemo}, {krtBlobWideMemo}, "ab"s, "a\0b\0"s},  // no code page: the process's
        {{krtBlobWideMemo},
         {krtBlobMemo, 0, 0, 850},
         "c\0a\0f\0\xE9\0x"s,
         "caf\x82"s},  // the odd byte is no unit
        {{krtNullString, 10, 0, 1252}, {krtBlobMemo, 0, 0, 850}, "caf\xE9"s, "caf\x82"s},
        {{krtShortString, 10, 0, 1252},
         {krtBlobWideMemo},
         "\x04"
         "caf\xE9"s,
         "c\0a\0f\0\xE9\0"s},
        {{krtWideString, 10}, {krtBlobMemo, 0, 0, 850}, "\xE9\0"s, "\x82"s},
        {{krtWideString, 10}, {krtBlob}, "a\0b\0"s, "a\0b\0"s},
        {{krtShortString, 10, 0, 1252},
         {krtBlob},
         "\x02"
         "ab"s,
         "ab"s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Expected);
        Conversion conversion(c.Source, c.Target, dlaFail);
        ASSERT_TRUE(conversion.Method);
        // BLOB sources hold a number that refers to content elsewhere, while text sources hold the
        // characters in the record itself, so the two are filled in different ways.
        if (krIsBlobFieldType(c.Source.Type)) {
            ASSERT_EQ(conversion.RunBlob(c.Content), 0u);
        } else {
            const auto bytes = FieldBytes(c.Content);
            ASSERT_EQ(conversion.RunBytes(bytes.data()), 0u);
        }
        EXPECT_EQ(conversion.TargetBlob(), c.Expected);
        // Proves that the content took the converting route. Text sources never reach the storage
        // copy, even for a raw BLOB target.
        EXPECT_EQ(conversion.Target.CopyPrimCalls, 0);
    }

    // No content: a null target in best fit, an error in fail mode; no BLOB either way.
    for (TkrDataLossAction action : {dlaFail, dlaNull, dlaBestFit}) {
        // The two values are a field with BLOB number 0 and an existing BLOB of zero bytes. The
        // mapper must treat them alike.
        for (const std::optional<std::string>& content :
             {std::optional<std::string>(), std::optional<std::string>("")}) {
            Conversion empty({krtBlobMemo, 0, 0, 1252}, {krtBlobWideMemo}, action);
            // Code 1 reports the null result of best fit. dlaNull gets the same 10002 as dlaFail
            // here.
            EXPECT_EQ(empty.RunBlob(content), action == dlaBestFit ? 1u : 10002u);
            EXPECT_TRUE(empty.Target.Blobs.empty());
            EXPECT_EQ(krLoadLE<int64_t>(empty.Target.FieldAt(empty.TargetRecord, 0)), 0);
        }
    }
    // A failing write leaves no BLOB behind.
    Conversion failing({krtBlobMemo, 0, 0, 1252}, {krtBlobMemo, 0, 0, 850}, dlaFail);
    // The same rule as for text sources, here on the route that converts from one code page to
    // another before it writes.
    failing.Target.FailBlobWrite = 10245;
    EXPECT_EQ(failing.RunBlob("abc"s), 10245u);
    EXPECT_TRUE(failing.Target.Blobs.empty());
}

// The BLOB's content is treated as the text of a source field, so cutting, trimming and code pages
// follow the same rules as between two text fields.
TEST(FieldMappers, BlobsIntoTextGoThroughTheTextMapperOfThePair) {
    using namespace std::string_literals;
    struct Case {
        Side Source, Target;
        std::string Content;
        uint32_t FailCode;
        std::string Fail, Best;  // the target's first bytes after the mapping
    };
    // Raw content ends at its first zero byte: "abc\0def" gives "abc", and fail mode accepts that.
    // The 1000 characters are cut to 50, whose length byte is \x32. The last byte of "h\0i\0!" is
    // half a unit and is dropped without an error. "\x02h" needs no split literal, because h is
    // not a hex digit.
    const Case cases[] = {
        {{krtBlob}, {krtNullString, 10}, "abc\0def"s, 0, "abc\0"s, "abc\0"s},
        {{krtBlob}, {krtShortString, 50}, std::string(1000, 'x'), 10002, "", "\x32" + std::string(50, 'x')},
        {{krtBlobGraphic},
         {krtShortString, 10},
         "abc"s,
         0,
         "\x03"
         "abc"s,
         "\x03"
         "abc"s},
        {{krtBlobMemo, 0, 0, 1252}, {krtNullString, 10, 0, 850}, "caf\xE9"s, 0, "caf\x82\0"s, "caf\x82\0"s},
        {{krtBlobMemo, 0, 0, 1252},
         {krtNullString, 10, 10},
         "abc   "s,
         0,
         "abc\0"s,
         "abc\0"s},  // fixed length: trimmed
        {{krtBlob}, {krtNullString, 3}, "abcd"s, 10002, "", "abc\0"s},
        {{krtBlobMemo, 0, 0, 1252},
         {krtWideString, 10},
         "\xE9t\xE9"s,
         0,
         "\xE9\0t\0\xE9\0\0\0"s,
         "\xE9\0t\0\xE9\0\0\0"s},
        {{krtBlob}, {krtWideString, 2}, "abc"s, 10002, "", "a\0b\0\0\0"s},
        {{krtBlobWideMemo}, {krtWideString, 10}, "h\0i\0!"s, 0, "h\0i\0\0\0"s, "h\0i\0\0\0"s},
        {{krtBlobWideMemo}, {krtShortString, 10, 0, 850}, "h\0\xE9\0"s, 0, "\x02h\x82"s, "\x02h\x82"s},
        {{krtBlobWideMemo}, {krtNullString, 3}, "a\0b\0c\0d\0"s, 10002, "", "abc\0"s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Best);
        for (TkrDataLossAction action : {dlaFail, dlaBestFit}) {
            Conversion conversion(c.Source, c.Target, action);
            ASSERT_TRUE(conversion.Method);
            const uint32_t code = conversion.RunBlob(c.Content);
            const std::string& expected = action == dlaFail ? c.Fail : c.Best;
            EXPECT_EQ(code, action == dlaFail ? c.FailCode : 0u);
            if (code == 0) {
                // The expected size sets how much is compared, so bytes of the target beyond it
                // are not checked.
                EXPECT_EQ(conversion.TargetBytes(expected.size()), expected);
            }
        }
    }
    // No BLOB: null in best fit, an error in fail mode.
    EXPECT_EQ(Conversion({krtBlob}, {krtNullString, 10}, dlaBestFit).RunBlob(std::nullopt), 1u);
    // An existing but empty BLOB is used here, so the pair of checks covers both ways of having no
    // content.
    EXPECT_EQ(Conversion({krtBlob}, {krtNullString, 10}, dlaFail).RunBlob(""), 10002u);
    // The conversion is the text mapper's own: its errors name it.
    Conversion unusable({krtBlobMemo, 0, 0, 12345}, {krtNullString, 10, 0, 1252}, dlaFail);
    EXPECT_TRUE(
        testing::Contains(testing::MessageOf([&] { unusable.RunBlob("abc"); }),
                          u"TkrNullStringToNullStringMapper.ToNullStringConvertCheck/MultiByteToWideChar"));
}

}  // namespace
}  // namespace kr
