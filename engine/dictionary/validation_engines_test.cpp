/*
 * Runs validation handlers over small records and compares the error code and text they raise with
 * the expected ones. Rules are put on the descriptors of a fake cursor, CreateFor then builds a
 * handler for the server or the client side, and the fixture's Outcome passes it an old and a new
 * record and turns an exception into a pair that can be compared. CHECK rules also need a
 * statement factory, which is registered outside the fixture's own state, so it is plugged in by
 * the tests that want it and taken out again after each test.
 */
#include "engine/dictionary/validation_engines.h"

#include <gtest/gtest.h>

#include "engine/dictionary/core_descriptor_test_support.h"
#include "engine/dictionary/native_bytes.h"
#include "engine/dictionary/record_engine_test_support.h"
#include "engine/dictionary/validation_descriptors.h"
#include "platform/variant.h"

namespace kr {
namespace {

using testing::FakeEngineCursor;

// A CHECK statement standing in for the SQL engine's: the text is "<column> < <number>" and a column
// that reads null makes the condition unknown (passes); the text "raise" raises while evaluating.
class StubCheckStatement : public TkrBaseSqlCheckStatement {
  public:
    // The column is resolved here and not in Evaluate, so LastColumn already holds the result once
    // a handler has been created, before any record is validated.
    StubCheckStatement(const TkrFieldsDescriptor& aFields, const TkrFieldDescriptor* aField,
                       IkrEngineCursor* aCursor, std::u16string_view aText)
        : TkrBaseSqlCheckStatement(aFields, aField, aCursor), fText(aText) {
        // A text without " < ", such as "raise", leaves fColumn at -1 and does not touch
        // LastColumn.
        const size_t lt = fText.find(u" < ");
        if (lt == std::u16string::npos) return;
        TkrFieldType type;
        int32_t size, decPl;
        const TkrFieldDescriptor* field;
        fColumn = ResolveColumn(fText.substr(0, lt), type, size, decPl, field);
        LastColumn = fColumn;
        // The 3 skips the separator: in "Amount < 50" it is found at 6, so the digits start at 9
        // and the limit becomes 50. The units are narrowed to char one by one, which suits the
        // plain digits used here.
        fLimit = std::stoi(std::string(fText.begin() + static_cast<long>(lt) + 3, fText.end()));
    }
    static inline int32_t LastColumn = -1;  // the column the last statement made resolved to
    static std::unique_ptr<TkrBaseSqlCheckStatement> Make(const TkrFieldsDescriptor& aFields,
                                                          const TkrFieldDescriptor* aField,
                                                          IkrEngineCursor* aCursor,
                                                          std::u16string_view aText) {
        return std::make_unique<StubCheckStatement>(aFields, aField, aCursor, aText);
    }

  protected:
    // The throw comes before the column is read, because "raise" never resolved one. For the rest,
    // a limit of 50 accepts 49 and null and rejects 50.
    bool Evaluate() override {
        if (fText == u"raise") throw EkrBaseException(u"boom");
        const os::Variant value = ColumnValue(fColumn);
        return value.IsNull() || value.AsInt32() < fLimit;
    }

  private:
    std::u16string fText;
    int32_t fColumn = -1;
    int32_t fLimit = 0;
};

class ValidationEngines : public ::testing::Test {
  protected:
    // The fields are numbered in the order they are added, so Name is 0, Amount 1 and Code 2.
    // Tests below rely on this order, both for which check fails first and for the column numbers
    // they expect. Only Name is added with the last argument true, which makes it required.
    void SetUp() override {
        Name = Cursor.Fields().AddField(u"Name", u"", krtNullString, 20, 0, true).Number();
        Amount = Cursor.Fields().AddField(u"Amount", u"", krtInt32, 0, 0, false).Number();
        Code = Cursor.Fields().AddField(u"Code", u"", krtInt32, 0, 0, false).Number();
    }
    // The registration outlives the fixture object. Without this call a later test that expects no
    // SQL engine would find the stub still plugged in.
    void TearDown() override { krClearSqlCheckStatementClass(&StubCheckStatement::Make); }

    TkrFieldValidationsDescriptor& Validations(int32_t aField) {
        return static_cast<TkrFieldValidationsDescriptor&>(
            Cursor.Fields().FieldDescriptor(aField).EnsureValidations());
    }
    // Either bound may be a null Variant. OnlyTheFirstFailureIsReported passes a null maximum and
    // exercises the minimum alone.
    TkrMinMaxValidationDescriptor& MinMax(int32_t aField, const os::Variant& aMin, const os::Variant& aMax) {
        auto& v = static_cast<TkrMinMaxValidationDescriptor&>(
            Validations(aField).AddValidation(u"Range", &TkrMinMaxValidationDescriptor::ClassInfo));
        v.AddKeyField();
        v.SetMinAsVariant(aMin);
        v.SetMaxAsVariant(aMax);
        return v;
    }
    // The check hangs on the field collection and not on one field, so its failures read "Fields
    // validation" with no field name, where those of Validations(aField) read "Field validation
    // ... for field".
    TkrSqlCheckValidationDescriptor& Check(std::u16string_view aText) {
        auto& v = static_cast<TkrSqlCheckValidationDescriptor&>(
            static_cast<TkrFieldValidationsDescriptor&>(Cursor.Fields().EnsureValidations())
                .AddValidation(u"Limit", &TkrSqlCheckValidationDescriptor::ClassInfo));
        v.SetConstraint(aText);
        return v;
    }
    // A null aName or an empty optional leaves that field as NewRecord made it, which the tests
    // use as the null value. Amount and Code are written in native form from a pointer to the
    // int32_t, while Name goes through the Variant conversion.
    std::vector<uint8_t> Record(const char* aName, std::optional<int32_t> aAmount,
                                std::optional<int32_t> aCode) {
        auto record = Cursor.NewRecord();
        if (aName != nullptr)
            Cursor.Fields().SetFieldByIndexAsVariant(
                record.data(), Name, os::Variant(std::u16string(aName, aName + strlen(aName))));
        if (aAmount) Cursor.Fields().SetRecordField(Amount, record.data(), &*aAmount);
        if (aCode) Cursor.Fields().SetRecordField(Code, record.data(), &*aCode);
        return record;
    }
    // Code and message of what validating raises (0 when it passes).
    std::pair<uint32_t, std::u16string> Outcome(const TkrValidationsHandler& aHandler,
                                                const std::vector<uint8_t>* aOld,
                                                const std::vector<uint8_t>& aNew) {
        // Only EkrBaseException is turned into a result. Any other exception leaves this method
        // and fails the test, so a wrong exception type is not mistaken for a validation failure.
        try {
            aHandler.ValidateRecord(aOld != nullptr ? aOld->data() : nullptr, aNew.data());
        } catch (const EkrBaseException& e) {
            return {e.GetErrorCode(), e.GetProcessedErrorString()};
        }
        return {0, u""};
    }

    FakeEngineCursor Cursor;
    int32_t Name = 0, Amount = 0, Code = 0;
};

TEST_F(ValidationEngines, RequiredFieldLeftNullGives9732WithItsText) {
    const auto server = TkrValidationsHandler::CreateFor(Cursor.Fields(), aaServer, &Cursor);
    ASSERT_NE(server, nullptr);
    const auto outcome = Outcome(*server, nullptr, Record(nullptr, 5, 1));
    EXPECT_EQ(outcome.first, 9732u);
    EXPECT_EQ(outcome.second,
              u"Field validation \"$required\" for field \"Name\" failed: Field value required.");
    // Amount and Code are null here and still pass, because they were not added as required.
    EXPECT_EQ(Outcome(*server, nullptr, Record("x", std::nullopt, std::nullopt)).first, 0u);
    // The client side does not check required fields: with nothing else there is no handler at all.
    EXPECT_EQ(TkrValidationsHandler::CreateFor(Cursor.Fields(), aaClient, &Cursor), nullptr);
}

TEST_F(ValidationEngines, MinMaxNoChangeAndTheirTexts) {
    MinMax(Amount, os::Variant::FromInt32(1), os::Variant::FromInt32(100));
    auto& fixed = static_cast<TkrNoChangeValidationDescriptor&>(
        Validations(Code).AddValidation(u"Fixed", &TkrNoChangeValidationDescriptor::ClassInfo));
    fixed.AddKeyField();
    const auto handler = TkrValidationsHandler::CreateFor(Cursor.Fields(), aaServer, &Cursor);
    // The first three columns are the old Code, the new Amount and the new Code. Both rules are
    // active in each row, so a row that aims at one of them keeps the other satisfied: {3, 5, 4}
    // has a valid Amount of 5 and changes Code from 3 to 4, giving 10502.
    struct Case {
        std::optional<int32_t> OldCode, Amount, NewCode;
        bool Insert;
        uint32_t Code;
    } cases[] = {
        {{}, 0, {}, true, 9730},   {{}, 1, {}, true, 0},    {{}, 100, {}, true, 0},
        {{}, 101, {}, true, 9731}, {{}, {}, {}, true, 0},  // a null value passes min/max
        {{}, 5, 3, false, 0},                              // null may be given a value
        {3, 5, 3, false, 0},       {3, 5, 4, false, 10502}, {3, 5, {}, false, 10502},
        {{}, 5, 9, true, 0},  // insert: no old record
    };
    for (const Case& c : cases) {
        // The old record is built for insert rows too, but a null pointer is passed in its place,
        // which is how the handler is told that there is no previous version.
        const auto old = Record("x", 5, c.OldCode);
        const auto outcome = Outcome(*handler, c.Insert ? nullptr : &old, Record("x", c.Amount, c.NewCode));
        EXPECT_EQ(outcome.first, c.Code) << (c.Amount ? *c.Amount : -1);
    }
    EXPECT_EQ(Outcome(*handler, nullptr, Record("x", 101, 1)).second,
              u"Field validation \"Range\" for field \"Amount\" failed: Maximum validity check failed.");
    const auto old = Record("x", 5, 3);
    EXPECT_EQ(Outcome(*handler, &old, Record("x", 5, 4)).second,
              u"Field validation \"Fixed\" for field \"Code\" failed: Trying to modify read-only field.");
}

TEST_F(ValidationEngines, OnlyTheFirstFailureIsReported) {
    // With only a minimum of 1, an Amount of 0 fails. The first record below breaks both this rule
    // and the required Name, so the code that comes back shows which check ran first.
    MinMax(Amount, os::Variant::FromInt32(1), os::Variant::Null());
    const auto handler = TkrValidationsHandler::CreateFor(Cursor.Fields(), aaServer, &Cursor);
    // Name (required, field 0) fails before Amount (field 1).
    EXPECT_EQ(Outcome(*handler, nullptr, Record(nullptr, 0, 1)).first, 9732u);
    // The temporary record lives until the end of the full expression, so the pointer from data()
    // stays valid during the call.
    handler->ValidateField(nullptr, Record(nullptr, 5, 1).data(), Amount);  // the Name check does not run
    // The counterpart of the line above: Name is filled and Amount is 0, so the exception can only
    // come from the check on Amount. It shows that ValidateField does run that field's own checks.
    EXPECT_THROW(handler->ValidateField(nullptr, Record("x", 0, 1).data(), Amount), EkrBaseException);
}

TEST_F(ValidationEngines, CheckConstraintThroughThePluggedStatement) {
    Check(u"Amount < 50");
    // Creating the handler succeeds although no statement class is registered. The lack of an
    // engine shows only when a record is validated, as error 12289.
    const auto noEngine = TkrValidationsHandler::CreateFor(Cursor.Fields(), aaServer, &Cursor);
    const auto missing = Outcome(*noEngine, nullptr, Record("x", 1, 1));
    EXPECT_EQ(missing.first, 12289u);
    EXPECT_EQ(missing.second, u"Evaluation of CHECK constraint requires an SQL engine");

    ASSERT_TRUE(krSetSqlCheckStatementClass(&StubCheckStatement::Make));
    // A second handler is made after the registration, and the stub's statement is what it
    // evaluates: 10 < 50 passes, and 60 < 50 is false and gives 9751.
    const auto handler = TkrValidationsHandler::CreateFor(Cursor.Fields(), aaServer, &Cursor);
    EXPECT_EQ(Outcome(*handler, nullptr, Record("x", 10, 1)).first, 0u);
    EXPECT_EQ(Outcome(*handler, nullptr, Record("x", std::nullopt, 1)).first, 0u);  // unknown passes
    const auto failed = Outcome(*handler, nullptr, Record("x", 60, 1));
    EXPECT_EQ(failed.first, 9751u);
    EXPECT_EQ(failed.second, u"Fields validation \"Limit\" failed: Expression validity check failed.");
    // CHECK never runs on the client.
    EXPECT_EQ(TkrValidationsHandler::CreateFor(Cursor.Fields(), aaClient, &Cursor), nullptr);
}

TEST_F(ValidationEngines, CheckThatRaisesFailsWithItsOwnMessage) {
    ASSERT_TRUE(krSetSqlCheckStatementClass(&StubCheckStatement::Make));
    Check(u"raise").SetErrorMessage(u"Amounts must be small");
    const auto handler = TkrValidationsHandler::CreateFor(Cursor.Fields(), aaServer, &Cursor);
    // The stub throws "boom" while evaluating. The expected result is the ordinary CHECK failure
    // 9751 with the descriptor's own message, so the text of the inner exception does not reach
    // the caller.
    const auto failed = Outcome(*handler, nullptr, Record("x", 1, 1));
    EXPECT_EQ(failed.first, 9751u);
    EXPECT_EQ(failed.second, u"Fields validation \"Limit\" failed: Amounts must be small");
}

TEST_F(ValidationEngines, CheckColumnsByNameAndSide) {
    ASSERT_TRUE(krSetSqlCheckStatementClass(&StubCheckStatement::Make));
    auto& check = static_cast<TkrSqlCheckValidationDescriptor&>(
        Validations(Amount).AddValidation(u"Small", &TkrSqlCheckValidationDescriptor::ClassInfo));
    // Column is the number ResolveColumn should give. The rows show the pattern: a named field
    // gives its field number, NEW gives 65535 for the checked field itself, and the old record's
    // side adds 65536, so OLD$Code is 2 + 65536. Names match without regard to case.
    struct Case {
        std::u16string_view Text;
        int32_t Column;
        bool Insert;
        int32_t OldAmount, NewAmount, OldCode, NewCode;
        uint32_t Code;
    };
    const Case cases[] = {
        {u"NEW < 50", 65535, true, 0, 60, 0, 0, 9751},
        {u"new < 50", 65535, true, 0, 10, 0, 0, 0},
        {u"OLD < 50", 65535 + 65536, true, 0, 60, 0, 0, 0},  // no old record on insert: null passes
        {u"OLD < 50", 65535 + 65536, false, 60, 10, 0, 0, 9751},
        {u"OLD$Code < 5", 2 + 65536, false, 0, 0, 9, 1, 9751},
        {u"old$code < 5", 2 + 65536, false, 0, 0, 1, 9, 0},
        {u"Code < 5", 2, false, 0, 0, 1, 9, 9751},
        {u"Nothing < 5", -1, true, 0, 0, 0, 9, 0},  // an unknown column reads null
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.Text.begin(), c.Text.end()));
        // One descriptor serves all rows with a changed text, so a new handler is made for each
        // row to have the statement built from the current text.
        check.SetConstraint(c.Text);
        const auto handler = TkrValidationsHandler::CreateFor(Cursor.Fields(), aaServer, &Cursor);
        ASSERT_NE(handler, nullptr);
        EXPECT_EQ(StubCheckStatement::LastColumn, c.Column);
        const auto old = Record("x", c.OldAmount, c.OldCode);
        // In the row "OLD$Code < 5" the old Code is 9 and the new one is 1. The failure proves
        // that the old record was read, and the next row swaps the values and passes.
        EXPECT_EQ(Outcome(*handler, c.Insert ? nullptr : &old, Record("x", c.NewAmount, c.NewCode)).first,
                  c.Code);
    }
    // A CHECK runs on the server only: not on the client whatever its ApplyAt, and nowhere without the
    // server in it (Name's required check is the server's only other engine).
    check.SetApplyAt(krApplyAtBit(aaServer) | krApplyAtBit(aaClient));
    EXPECT_EQ(TkrValidationsHandler::CreateFor(Cursor.Fields(), aaClient, &Cursor), nullptr);
    check.SetApplyAt(krApplyAtBit(aaClient));
    const auto server = TkrValidationsHandler::CreateFor(Cursor.Fields(), aaServer, &Cursor);
    ASSERT_NE(server, nullptr);
    EXPECT_EQ(Outcome(*server, nullptr, Record("x", 60, 0)).first, 0u);
    EXPECT_EQ(TkrValidationsHandler::CreateFor(Cursor.Fields(), aaClient, &Cursor), nullptr);

    // In a record-level check NEW is an ordinary name (no such field here).
    Check(u"NEW < 5");
    // The last row of the loop left -1 here. Setting 0 first makes sure that the -1 expected below
    // was written by a statement built in the next CreateFor call.
    StubCheckStatement::LastColumn = 0;
    ASSERT_NE(TkrValidationsHandler::CreateFor(Cursor.Fields(), aaServer, &Cursor), nullptr);
    EXPECT_EQ(StubCheckStatement::LastColumn, -1);
}

}  // namespace
}  // namespace kr
