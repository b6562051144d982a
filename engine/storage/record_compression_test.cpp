#include "engine/storage/record_compression.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine/dictionary/data_dictionary.h"
#include "engine/dictionary/field_descriptors.h"
#include "engine/foundation/errors.h"
#include "engine/storage/cache_test_support.h"

namespace kr::test {
namespace {

using Bytes = std::vector<uint8_t>;

// Fields: ShortString(10), NullString(8), WideString(4 characters), Int32.
class SmartCompressionTest : public ::testing::Test {
  protected:
    SmartCompressionTest() {
        TkrFieldsDescriptor& f = Dictionary.FieldsDescriptor();
        f.AddField(u"S", u"", krtShortString, 10, 0, false);
        f.AddField(u"N", u"", krtNullString, 8, 0, false);
        f.AddField(u"W", u"", krtWideString, 4, 0, false);
        f.AddField(u"I", u"", krtInt32, 0, 0, false);
        Engine = std::make_unique<TkrSmartRecordCompressionEngine>(f, 30000);
    }
    const TkrFieldsDescriptor& Fields() const { return Dictionary.FieldsDescriptor(); }
    Bytes Empty() const {
        Bytes r(static_cast<size_t>(Fields().RecordLength()));
        Fields().InitRecord(r.data());
        return r;
    }
    void Set(Bytes& aRecord, int aField, const Bytes& aValue) const {
        Bytes value(static_cast<size_t>(Fields().FieldDescriptor(aField).Length()), 0);
        std::memcpy(value.data(), aValue.data(), std::min(aValue.size(), value.size()));
        Fields().SetRecordField(aField, aRecord.data(), value.data());
    }
    Bytes Compress(const Bytes& aRecord) {
        Bytes out(aRecord.size() + 8);
        out.resize(Engine->CompressRecord(aRecord.data(), out.data()));
        return out;
    }
    Bytes Decompress(const Bytes& aCompressed) {
        Bytes r(static_cast<size_t>(Fields().RecordLength()), 0x5A);
        Engine->DecompressRecord(aCompressed.data(), static_cast<uint16_t>(aCompressed.size()), r.data());
        return r;
    }

    TkrDataDictionary Dictionary;
    std::unique_ptr<TkrSmartRecordCompressionEngine> Engine;
};

TEST_F(SmartCompressionTest, StoredFormByFieldType) {
    struct Case {
        const char* Name;
        int Field;
        Bytes Value;
        Bytes Stored;  // after the bitmap byte
    };
    const Case cases[] = {
        {"short string of 0", 0, {0}, {0}},
        {"short string of 3", 0, {3, 'a', 'b', 'c', 'x'}, {3, 'a', 'b', 'c'}},
        {"null string", 1, {'h', 'i', 0, 'x'}, {'h', 'i', 0}},
        // Eight characters and the terminator fill the field; without a terminator the whole field is kept.
        {"null string without terminator",
         1,
         {'1', '2', '3', '4', '5', '6', '7', '8', '9'},
         {'1', '2', '3', '4', '5', '6', '7', '8', '9'}},
        {"wide string", 2, {'a', 0, 'b', 0, 0, 0, 'z', 0}, {'a', 0, 'b', 0, 0, 0}},
        {"integer", 3, {1, 2, 3, 4}, {1, 2, 3, 4}},
    };
    for (const Case& c : cases) {
        Bytes record = Empty();
        Set(record, c.Field, c.Value);
        const Bytes stored = Compress(record);
        ASSERT_FALSE(stored.empty()) << c.Name;
        EXPECT_EQ(static_cast<uint8_t>(0x0F & ~(1u << c.Field)), stored[0] & 0x0F) << c.Name;
        EXPECT_EQ(c.Stored, Bytes(stored.begin() + 1, stored.end())) << c.Name;
        const Bytes back = Decompress(stored);
        Bytes field(static_cast<size_t>(Fields().FieldDescriptor(c.Field).Length()));
        bool isNull = true;
        Fields().GetRecordField(c.Field, back.data(), isNull, field.data());
        EXPECT_FALSE(isNull) << c.Name;
        Bytes expected(field.size(), 0);
        std::memcpy(expected.data(), c.Stored.data(), std::min(c.Stored.size(), expected.size()));
        EXPECT_EQ(expected, field) << c.Name;
    }
}

TEST_F(SmartCompressionTest, AllNullRecordIsItsBitmap) {
    const Bytes stored = Compress(Empty());
    ASSERT_EQ(1u, stored.size());
    EXPECT_EQ(Empty(), Decompress(stored));
}

TEST_F(SmartCompressionTest, DamagedFormsAreRefusedWithinTheirBytes) {
    Bytes record = Empty();
    Set(record, 0, {5, 'a', 'b', 'c', 'd', 'e'});
    Set(record, 1, {'x', 'y', 0});
    Set(record, 3, {9, 9, 9, 9});
    const Bytes stored = Compress(record);
    EXPECT_EQ(record, Decompress(stored));
    // Every cut-off form ends in 8962, never in a read past its bytes.
    for (size_t n = 0; n < stored.size(); ++n) {
        const Bytes cut(stored.begin(), stored.begin() + static_cast<std::ptrdiff_t>(n));
        ExpectRaises(DBIERR_FILECORRUPT, {}, [&] { Decompress(cut); });
    }
    // A length byte beyond its field is taken only as far as the field reaches; what follows no longer
    // lines up and is refused.
    Bytes longer = stored;
    longer[1] = 200;
    ExpectRaises(DBIERR_FILECORRUPT, {}, [&] { Decompress(longer); });
}

TEST(NullCompression, StoresNothingCompressed) {
    TkrNullRecordCompressionEngine engine(nullptr, 30000);
    uint8_t record[16] = {};
    EXPECT_EQ(0, engine.CompressRecord(record, record));
    ExpectRaises(DBIERR_NOTSUPPORTED, u"DecompressRecord is not supported by TkrNullRecordCompressionEngine",
                 [&] { engine.DecompressRecord(record, 9, record); });
}

}  // namespace
}  // namespace kr::test
