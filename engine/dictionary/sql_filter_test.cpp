/*
 * Checks the SQL filter from stream bytes to the verdict on a record. The descriptor tests build
 * stream images by hand, so the expected layout does not come from the writer being tested. The
 * engine tests plug TestFilterStatement into the process-wide factory slot and run it on records
 * of a small table. The engine owns its statement, so a static counter and gStatementAlias carry
 * back what happened inside. One test expects the slot to be empty, hence the test that fills it
 * clears it at its end.
 */
#include "engine/dictionary/sql_filter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/dictionary/data_dictionary.h"
#include "engine/dictionary/field_descriptors.h"
#include "engine/foundation/errors.h"
#include "platform/stream.h"
#include "platform/text.h"

namespace kr {
namespace {

using Bytes = std::vector<uint8_t>;

// The frame and a body of the given version, length field and payload.
Bytes Stream(uint8_t aVersion, int32_t aLength, const Bytes& aPayload) {
    // The name has 22 characters, so the frame is the byte 22 followed by those characters.
    const std::string name = "TkrSqlFilterDescriptor";
    Bytes bytes;
    bytes.push_back(static_cast<uint8_t>(name.size()));
    for (const char ch : name) bytes.push_back(static_cast<uint8_t>(ch));
    bytes.push_back(aVersion);
    // Low byte first: 3 becomes 03 00 00 00 and -5 becomes FB FF FF FF. The length is not compared
    // with the payload, which lets a test declare one that does not fit.
    for (int i = 0; i < 4; ++i)
        bytes.push_back(static_cast<uint8_t>(static_cast<uint32_t>(aLength) >> (8 * i)));
    bytes.insert(bytes.end(), aPayload.begin(), aPayload.end());
    return bytes;
}
// Drops the last aCount bytes; aCount must not exceed the size, because the subtraction is
// unsigned.
Bytes Cut(Bytes aBytes, size_t aCount) {
    aBytes.resize(aBytes.size() - aCount);
    return aBytes;
}
Bytes Utf16Bytes(std::u16string_view aText) {
    Bytes bytes(aText.size() * 2);
    std::memcpy(bytes.data(), aText.data(), bytes.size());
    return bytes;
}

// An error raised while the body is read arrives here as a return code. aExpression is assigned
// only on code 0.
uint32_t Read(const Bytes& aBytes, std::u16string& aExpression) {
    os::BytesStream stream(aBytes);
    std::unique_ptr<TkrBaseFilterDescriptor> descriptor;
    const uint32_t code = TkrBaseFilterDescriptor::CreateFromStream(stream, descriptor);
    if (code == 0) aExpression = dynamic_cast<TkrSqlFilterDescriptor&>(*descriptor).Expression();
    return code;
}

TEST(SqlFilterDescriptor, StreamsOfBothVersionsGiveOneCondition) {
    const std::u16string condition = u"x = 10 AND name <> 'a'";
    os::BytesStream written;
    ASSERT_EQ(TkrSqlFilterDescriptor(condition).WriteToStream(written, 0), 0u);
    EXPECT_EQ(written.Bytes(), Stream(2, static_cast<int32_t>(condition.size()), Utf16Bytes(condition)));
    // Narrowing unit by unit works because the condition is plain ASCII.
    const std::string ansi(condition.begin(), condition.end());
    for (const Bytes& bytes : {written.TakeBytes(), Stream(1, static_cast<int32_t>(ansi.size()),
                                                           Bytes(ansi.begin(), ansi.end()))}) {
        std::u16string expression;
        ASSERT_EQ(Read(bytes, expression), 0u);
        EXPECT_EQ(expression, condition);
    }
}

TEST(SqlFilterDescriptor, LengthsAreCheckedAgainstTheBytesLeft) {
    // A code of 0 means the stream is accepted. The refused rows are an unknown version 3, a
    // length far beyond the end, 6 bytes declared with 5 present, 3 units (6 bytes) declared with
    // 4 bytes present, and a length field of 2 bytes instead of 4.
    const struct {
        Bytes Input;
        uint32_t Code;
    } cases[] = {
        {Stream(3, 1, {'x'}), DBIERR_KR_INCOMPATSTREAM},
        {Stream(2, 0x7FFFFFFF, Utf16Bytes(u"x = 1")),
         DBIERR_KR_INCOMPATSTREAM},  // nothing that size is allocated
        {Stream(1, 6, {'x', ' ', '=', ' ', '1'}), DBIERR_KR_INCOMPATSTREAM},
        {Stream(2, 3, Utf16Bytes(u"ab")), DBIERR_KR_INCOMPATSTREAM},
        {Cut(Stream(2, 0, {}), 2), DBIERR_KR_INCOMPATSTREAM},  // the length field cut short
        {Stream(2, -5, {}), 0},
        {Stream(1, 0, {}), 0},
    };
    for (const auto& c : cases) {
        // A start value other than the empty text shows that a successful read really assigned the
        // result.
        std::u16string expression = u"unchanged";
        EXPECT_EQ(Read(c.Input, expression), c.Code);
        if (c.Code == 0) {
            EXPECT_EQ(expression, u"") << "a length of 0 or less is the empty text";
        }
    }
}

// A statement that passes records whose N is above 5 and raises for N = 13.
class TestFilterStatement final : public TkrBaseSqlFilterStatement {
  public:
    using TkrBaseSqlFilterStatement::TkrBaseSqlFilterStatement;
    static inline int Evaluations = 0;

  protected:
    bool EvaluateFilter() override {
        // Counted before anything can throw, so a failed evaluation counts as well.
        ++Evaluations;
        TkrFieldType type{};
        int32_t units = 0, decimals = 0;
        const TkrLocaleDescriptor* locale = nullptr;
        // Name to index, then index to value: the second step gets a value because MatchesBuffer
        // has set the buffer.
        const int32_t n = bsfsGetFieldInfo(u"N", type, units, decimals, locale);
        const int32_t value = bsfsGetFieldValue(n).AsInt32();
        // 13 is above 5 and would pass by the rule below, so a result of false for it can only
        // come from the caught exception.
        if (value == 13) throw EkrBaseException(u"conversion failed");
        return value > 5;
    }
};

// The alias the last statement was made with.
std::u16string gStatementAlias;

// The condition text is ignored, since the test statement has its rule built in.
std::unique_ptr<TkrBaseSqlFilterStatement> NewTestStatement(IkrFieldsSource* aSource, std::u16string_view,
                                                            std::u16string_view aAlias) {
    // aAlias is a view; assigning it to a string keeps the text beyond this call.
    gStatementAlias = aAlias;
    return std::make_unique<TestFilterStatement>(aSource);
}

class SqlFilterEngineTest : public ::testing::Test {
  protected:
    // N has to be added first, because Record sets the field with index 0.
    SqlFilterEngineTest() {
        auto& fields = Table.FieldsDescriptor();
        fields.AddField(u"N", u"", krtInt32, 0, 0, false);
        fields.AddField(u"B", u"", krtBlob, 0, 0, false);
    }
    // Returned by value: in MatchesBuffer(Record(1).data()) the temporary lives until the whole
    // expression ends, so the pointer holds for the call.
    Bytes Record(int32_t aN) {
        auto& fields = Table.FieldsDescriptor();
        Bytes record(static_cast<size_t>(fields.RecordLength()));
        fields.InitRecord(record.data());
        fields.SetFieldByIndexAsVariant(record.data(), 0, os::Variant::FromInt32(aN));
        return record;
    }
    TkrDataDictionary Table;
};

TEST_F(SqlFilterEngineTest, WithoutAStatementClassNoEngineIsMade) {
    // A factory left in the slot would make the rest of the test meaningless, so it stops here in
    // that case.
    ASSERT_EQ(krSqlFilterStatementClass(), nullptr);
    const TkrSqlFilterDescriptor descriptor(u"N > 5");
    try {
        TkrBaseFilterEngine::CreateFor(descriptor, &Table.FieldsDescriptor());
        FAIL() << "an engine was made";
    } catch (const EkrBaseException& e) {
        EXPECT_EQ(e.GetErrorCode(), DBIERR_NOTSUPPORTED);
        EXPECT_EQ(os::Utf16ToUtf8(e.GetErrorString()),
                  "SQL Filters require SqlFilterStatementClass to be assigned");
    }
}

TEST_F(SqlFilterEngineTest, ARecordThatFailsToEvaluateDoesNotPassAndTheNextIsEvaluated) {
    ASSERT_TRUE(krSetSqlFilterStatementClass(&NewTestStatement));
    const TkrSqlFilterDescriptor descriptor(u"N > 5", u"t1");
    auto engine = TkrBaseFilterEngine::CreateFor(descriptor, &Table.FieldsDescriptor());
    EXPECT_EQ(gStatementAlias, u"t1");
    // The counter is static and would otherwise keep counts from earlier evaluations.
    TestFilterStatement::Evaluations = 0;
    EXPECT_TRUE(engine->MatchesBuffer(Record(1).data())) << "an inactive filter passes everything";
    EXPECT_EQ(TestFilterStatement::Evaluations, 0);
    engine->SetActive(true);
    // 14 directly after 13 shows that the exception left the statement usable; the three records
    // of the active engine make the count 3.
    EXPECT_FALSE(engine->MatchesBuffer(Record(13).data()));
    EXPECT_TRUE(engine->MatchesBuffer(Record(14).data()));
    EXPECT_FALSE(engine->MatchesBuffer(Record(2).data()));
    EXPECT_EQ(TestFilterStatement::Evaluations, 3);
    // The descriptor an engine gives back carries the condition and the alias; so does a copy of the engine.
    const auto back = engine->CreateDescriptor();
    EXPECT_EQ(dynamic_cast<TkrSqlFilterDescriptor&>(*back).Expression(), u"N > 5");
    EXPECT_EQ(dynamic_cast<TkrSqlFilterDescriptor&>(*back).Alias(), u"t1");
    // Emptied so that the alias found below can only come from the statement made for the copy.
    gStatementAlias.clear();
    (void)engine->Duplicate(&Table.FieldsDescriptor());
    EXPECT_EQ(gStatementAlias, u"t1");
    // Takes the same function that was set and leaves the slot empty for the test that needs it
    // so, whichever runs first.
    krClearSqlFilterStatementClass(&NewTestStatement);
    EXPECT_EQ(krSqlFilterStatementClass(), nullptr);
}

TEST_F(SqlFilterEngineTest, BlobFieldsOfASourceWithoutBlobsAreUnknown) {
    // Made directly, without factory or engine, as only the field access of the base class is
    // tested.
    TestFilterStatement statement(&Table.FieldsDescriptor());
    TkrFieldType type{};
    int32_t units = 0, decimals = 0;
    const TkrLocaleDescriptor* locale = nullptr;
    EXPECT_EQ(statement.bsfsGetFieldInfo(u"N", type, units, decimals, locale), 0);
    EXPECT_EQ(type, krtInt32);
    // The fixture did add B, yet it gets the same kind of answer as a name that does not exist.
    EXPECT_LT(statement.bsfsGetFieldInfo(u"B", type, units, decimals, locale), 0);
    EXPECT_LT(statement.bsfsGetFieldInfo(u"nosuch", type, units, decimals, locale), 0);
    EXPECT_TRUE(statement.bsfsGetFieldValue(0).IsNull()) << "no buffer outside an evaluation";
}

}  // namespace
}  // namespace kr
