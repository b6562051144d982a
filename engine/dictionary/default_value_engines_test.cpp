/*
 * Tests the engines and the handler end to end on a fake cursor. Each test adds default-value
 * descriptors to the fixture's fields, then builds a handler, then applies it to fresh records and
 * reads back bytes and null bits. That order is needed, because the handler collects its engines
 * at creation and does not see defaults added later. The cases cover side selection, overwrite
 * order, insert and modify lists, each engine type, and the errors for a name that is too long and
 * for an engine class that is not registered.
 */
#include "engine/dictionary/default_value_engines.h"

#include <gtest/gtest.h>

#include "engine/dictionary/core_descriptor_test_support.h"
#include "engine/dictionary/native_bytes.h"
#include "engine/dictionary/record_engine_test_support.h"
#include "platform/variant.h"

namespace kr {
namespace {

using testing::ErrorCodeOf;
using testing::FakeEngineCursor;

// A day is 1.0 in this date format, so adding 0.5 gives twelve o'clock.
os::DateTime NoonOn2000_01_01() { return os::EncodeDate(2000, 1, 1) + 0.5; }

class DefaultValueEngines : public ::testing::Test {
  protected:
    void SetUp() override {
        krSetDefaultValueClock(&NoonOn2000_01_01);
        // The order of these calls fixes the field numbers: six fields take 0 to 5, so the next
        // one a test adds gets 6.
        Amount = Field(u"Amount", krtInt32);
        Code = Field(u"Code", krtInt32);
        Day = Field(u"Day", krtDate);
        Stamp = Field(u"Stamp", krtDateTime);
        Clock = Field(u"Clock", krtTime);
        Who = Field(u"Who", krtNullString, 20);
    }
    // The clock outlives the fixture, so without this reset later tests in the same process would
    // still see the fixed noon.
    void TearDown() override { krSetDefaultValueClock(nullptr); }

    int32_t Field(std::u16string_view aName, TkrFieldType aType, int32_t aUnits = 0) {
        return Cursor.Fields().AddField(aName, u"", aType, aUnits, 0, false).Number();
    }
    TkrFieldDescriptor& F(int32_t aField) { return Cursor.Fields().FieldDescriptor(aField); }
    // The cast relies on AddDefaultValue creating a constant descriptor when no class is passed.
    // The reference is returned so that a test can change flags before it builds the handler.
    TkrConstDefaultValueDescriptor& Const(int32_t aField, int32_t aValue) {
        auto& d = static_cast<TkrConstDefaultValueDescriptor&>(F(aField).AddDefaultValue());
        d.SetAsVariant(os::Variant::FromInt32(aValue));
        return d;
    }
    int32_t Int(std::vector<uint8_t>& aRecord, int32_t aField) {
        return krLoadLE<int32_t>(Cursor.FieldAt(aRecord, aField));
    }
    bool IsNull(const std::vector<uint8_t>& aRecord, int32_t aField) {
        return Cursor.Fields().IsRecordFieldNull(aField, aRecord.data());
    }

    FakeEngineCursor Cursor;
    // These are field numbers, not values; SetUp assigns them anew for each test.
    int32_t Amount = 0, Code = 0, Day = 0, Stamp = 0, Clock = 0, Who = 0;
};

TEST_F(DefaultValueEngines, NoDefaultForTheSideGivesNoHandler) {
    EXPECT_EQ(TkrDefaultValueHandler::CreateFor(Cursor.Fields(), aaServer, &Cursor), nullptr);
    // The field now has a default, but only with the client bit, so the server side must still
    // come out empty.
    Const(Amount, 5).SetApplyAt(krApplyAtBit(aaClient));
    EXPECT_EQ(TkrDefaultValueHandler::CreateFor(Cursor.Fields(), aaServer, &Cursor), nullptr);
    EXPECT_NE(TkrDefaultValueHandler::CreateFor(Cursor.Fields(), aaClient, &Cursor), nullptr);
}

TEST_F(DefaultValueEngines, OnlyWhenNullDefaultsComeBeforeOverwriteDefaults) {
    // Amount (only when null) and Code (always).
    Const(Amount, 7);
    auto& always = Const(Code, 9);
    always.SetOverwriteNonNull(true);
    const auto handler = TkrDefaultValueHandler::CreateFor(Cursor.Fields(), aaServer, &Cursor);
    ASSERT_NE(handler, nullptr);

    // Both fields start out null here, so both defaults are written whatever their overwrite flag.
    auto record = Cursor.NewRecord();
    handler->SetDefaultValuesInsert(record.data());
    EXPECT_EQ(Int(record, Amount), 7);
    EXPECT_EQ(Int(record, Code), 9);
    EXPECT_FALSE(IsNull(record, Amount));

    // A present value (even zero) keeps an only-when-null default away; an overwrite default replaces it.
    Cursor.Fields().SetRecordField(Amount, record.data(), "\0\0\0\0");
    // The bytes 1, 0, 0, 0 are the little-endian integer 1, which differs from the default 9 and
    // so shows whether the overwrite took place.
    Cursor.Fields().SetRecordField(Code, record.data(), "\1\0\0\0");
    handler->SetDefaultValuesInsert(record.data());
    EXPECT_EQ(Int(record, Amount), 0);
    EXPECT_EQ(Int(record, Code), 9);
}

TEST_F(DefaultValueEngines, InsertModifyAndSingleFieldLists) {
    auto& none = Const(Amount, 3);
    none.SetApplyOnInsert(false);  // applied to whole records never, to the single field still
    auto& modify = Const(Code, 4);
    // Moves the default from the insert list to the modify list, so Code must stay null after the
    // insert pass and become 4 after the modify pass.
    modify.SetApplyOnInsert(false);
    modify.SetApplyOnModify(true);
    const auto handler = TkrDefaultValueHandler::CreateFor(Cursor.Fields(), aaServer, &Cursor);
    auto record = Cursor.NewRecord();
    handler->SetDefaultValuesInsert(record.data());
    EXPECT_TRUE(IsNull(record, Amount));
    EXPECT_TRUE(IsNull(record, Code));
    handler->SetDefaultValuesModify(record.data());
    EXPECT_TRUE(IsNull(record, Amount));
    EXPECT_EQ(Int(record, Code), 4);
    // The single-field call goes through the index and not the lists, so it finds the engine that
    // neither pass used.
    EXPECT_TRUE(handler->SetDefaultValue(record.data(), Amount));
    EXPECT_EQ(Int(record, Amount), 3);
    EXPECT_FALSE(handler->SetDefaultValue(record.data(), Day));  // no engine: nothing changes
    EXPECT_TRUE(IsNull(record, Day));
}

TEST_F(DefaultValueEngines, CurrentDateTimeAtAFixedClockAndCurrentUser) {
    for (int32_t field : {Day, Stamp, Clock})
        F(field).AddDefaultValue(&TkrCurrentDateTimeDefaultValueDescriptor::ClassInfo);
    F(Who).AddDefaultValue(&TkrCurrentUserDefaultValueDescriptor::ClassInfo);
    // Has to be set before CreateFor, because the user engine takes the name in its constructor.
    Cursor.UserName = u"Alice";
    const auto handler = TkrDefaultValueHandler::CreateFor(Cursor.Fields(), aaServer, &Cursor);
    auto record = Cursor.NewRecord();
    handler->SetDefaultValuesInsert(record.data());
    // Day numbers count 1 January of year 1 as day 1, which makes 1 January 2000 day 730120.
    EXPECT_EQ(Int(record, Day), 730120);
    EXPECT_EQ(krLoadLE<double>(Cursor.FieldAt(record, Stamp)), 63082411200000.0);
    // Twelve hours of 3600000 ms each make 43200000.
    EXPECT_EQ(Int(record, Clock), 43200000);
    // Reading the bytes as a C string works because the engine zeroes the field's buffer before
    // the name goes in, so a zero follows the five letters.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(Cursor.FieldAt(record, Who))), "Alice");
}

TEST_F(DefaultValueEngines, AUserNameTooLongForTheFieldStopsTheHandler) {
    // The field takes 3 units: "Alice" needs 5 and must fail, while "Bob" fits exactly.
    F(Field(u"Short", krtNullString, 3)).AddDefaultValue(&TkrCurrentUserDefaultValueDescriptor::ClassInfo);
    Cursor.UserName = u"Alice";
    // The exception comes from the engine's constructor, so it already shows at creation, before
    // there is a record.
    EXPECT_THROW(TkrDefaultValueHandler::CreateFor(Cursor.Fields(), aaServer, &Cursor), os::Exception);
    Cursor.UserName = u"Bob";
    const auto handler = TkrDefaultValueHandler::CreateFor(Cursor.Fields(), aaServer, &Cursor);
    ASSERT_NE(handler, nullptr);
    auto record = Cursor.NewRecord();
    handler->SetDefaultValuesInsert(record.data());
    // Index 6 is the "Short" field, the first one added after the fixture's six.
    EXPECT_EQ(Cursor.Fields().GetFieldByIndexAsVariant(record.data(), 6).AsString(), u"Bob");
}

TEST_F(DefaultValueEngines, GuidAndEmptyDefaults) {
    const int32_t id = Field(u"Id", krtGuid);
    F(id).AddDefaultValue(&TkrAutoGuidDefaultValueDescriptor::ClassInfo);
    F(Amount).AddDefaultValue(&TkrEmptyDefaultValueDescriptor::ClassInfo);
    const auto handler = TkrDefaultValueHandler::CreateFor(Cursor.Fields(), aaServer, &Cursor);
    auto first = Cursor.NewRecord();
    auto second = Cursor.NewRecord();
    // Writes the bytes directly and leaves the null bit set, so the default still applies. With
    // 0x55 in place beforehand, a result of 0 proves that the engine cleared the field.
    std::memset(Cursor.FieldAt(first, Amount), 0x55, 4);
    handler->SetDefaultValuesInsert(first.data());
    handler->SetDefaultValuesInsert(second.data());
    EXPECT_FALSE(IsNull(first, id));
    // One engine serves both records, so differing bytes show that the GUID is made per call and
    // not once per handler.
    EXPECT_NE(std::memcmp(Cursor.FieldAt(first, id), Cursor.FieldAt(second, id), 16), 0);
    EXPECT_EQ(Int(first, Amount), 0);
    EXPECT_FALSE(IsNull(first, Amount));
}

// A descriptor class whose engine nobody registered.
class TkrOrphanDefaultValueDescriptor : public TkrBaseDefaultValueDescriptor {
  public:
    static const Class ClassInfo;
    const TkrDescriptorClass& ClassType() const noexcept override { return ClassInfo; }
    explicit TkrOrphanDefaultValueDescriptor(TkrDescriptorOwner* aParent)
        : TkrBaseDefaultValueDescriptor(aParent, ClassInfo, 0) {}
};
// The factory is given, so the descriptor itself can be created and added to a field; the failure
// comes only when its engine is looked up.
const TkrBaseDefaultValueDescriptor::Class TkrOrphanDefaultValueDescriptor::ClassInfo{
    {u"TkrOrphanDefaultValueDescriptor", &TkrBaseDefaultValueDescriptor::ClassInfo, nullptr},
    &TkrBaseDefaultValueDescriptor::Class::Make<TkrOrphanDefaultValueDescriptor>};

// Uses try and catch in place of EXPECT_THROW, so that both the code and the message can be
// checked.
TEST_F(DefaultValueEngines, UnknownEngineClassFailsWith15503) {
    F(Amount).AddDefaultValue(&TkrOrphanDefaultValueDescriptor::ClassInfo);
    try {
        TkrDefaultValueHandler::CreateFor(Cursor.Fields(), aaServer, &Cursor);
        FAIL() << "no error";
    } catch (const EkrBaseException& e) {
        EXPECT_EQ(e.GetErrorCode(), 15503u);
        // The name in the message is the derived engine name, which also confirms the replacement
        // of "Descriptor" by "Engine".
        EXPECT_TRUE(
            testing::Contains(e.Message(), u"Unknown DefaultValue engine: \"TkrOrphanDefaultValueEngine\""));
    }
}

}  // namespace
}  // namespace kr
