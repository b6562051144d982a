/*
 * Checks against a fake database that the registry's engine enforces a reference from
 * Orders.CustomerID to Customers.ID. Both tables are described first, then a cursor on Orders is
 * opened and CreateFor builds the engine for it. Notify is called directly with hand-made argument
 * lists, so no order record is ever inserted.
 */
#include "engine/storage/ref_integrity_engine.h"

#include <gtest/gtest.h>

#include "engine/dictionary/ref_integrity_test_support.h"
#include "engine/storage/deadline.h"

namespace kr {
namespace {

using testing::FakeRiDatabase;

// Builds a table of 32-bit integer fields with one index, ByKey, on a single field. aKeyField
// counts from 0: for Orders, 1 means CustomerID.
std::unique_ptr<TkrDataDictionary> Table(std::u16string_view aName,
                                         std::initializer_list<const char16_t*> aFields, int32_t aKeyField) {
    auto table = std::make_unique<TkrDataDictionary>();
    table->SetBaseName(aName);
    for (const char16_t* field : aFields)
        table->FieldsDescriptor().AddField(field, u"", krtInt32, 0, 0, false);
    static_cast<TkrCompKeyDescriptor&>(
        table->EnsureIndicesDescriptor().AddIndex(u"ByKey", 0, idAll, u"").KeyDescriptor())
        .Add(aKeyField);
    return table;
}

// The variant carries only the address, so the vector must outlive it and must not be resized
// meanwhile.
os::Variant Address(const std::vector<uint8_t>& aRecord) {
    return os::Variant::FromUInt64(reinterpret_cast<uintptr_t>(aRecord.data()));
}

// The registry builds the engine for a cursor's table and passes the server's notifications on.
TEST(RefIntegrityEngine, BuiltByTheRegistryForACursor) {
    FakeRiDatabase db;
    auto orders = Table(u"Orders", {u"OrderID", u"CustomerID"}, 1);
    TkrReferenceDescriptor& reference = EnsureRefIntegrityDescriptor(*orders).AddReference();
    static_cast<TkrTableTargetCursorDescriptor&>(reference.TargetCursor()).SetTableName(u"Customers");
    // The value of source field 1, CustomerID, is looked up in the Customers index of this name,
    // whose key is field 0, ID.
    reference.SetTargetIndex(u"ByKey");
    static_cast<TkrFieldSourceDescriptor&>(reference.AddSource()).SetFieldNumber(1);
    reference.AddAction(&TkrTargetRequiredActionDescriptor::ClassInfo);
    testing::FakeRiTable& customers = db.AddTable(Table(u"Customers", {u"ID"}, 0));
    // The reference has to be complete by now, because the dictionary moves into the fake table;
    // later code reaches it through orderTable.Descriptor.
    testing::FakeRiTable& orderTable = db.AddTable(std::move(orders));
    // Customer 1 is the only master record, so order {10, 2} is an orphan and order {11, 1} is
    // accepted.
    ASSERT_EQ(db.Open(u"Customers")->Insert(customers.Record({1})), 0u);
    auto cursor = db.Open(u"Orders");

    // Declared after the database and the cursor, so the engine is destroyed before both.
    std::unique_ptr<TkrBaseRefIntegrityEngine> engine =
        TkrBaseRefIntegrityEngine::CreateFor(*orderTable.Descriptor, cursor.get());
    ASSERT_NE(engine, nullptr);
    EXPECT_EQ(engine->ClassName(), u"TkrRefIntegrityEngine");
    const auto insert = static_cast<TkrEngineAction>(krRecordInsertAction);
    const std::vector<uint8_t> orphan = orderTable.Record({10, 2});
    const std::vector<uint8_t> good = orderTable.Record({11, 1});
    const os::Variant orphanArgs[] = {os::Variant::FromInt32(krltNoLock), Address(orphan),
                                      os::Variant::FromInt64(7)};
    const os::Variant goodArgs[] = {os::Variant::FromInt32(krltNoLock), Address(good),
                                    os::Variant::FromInt64(8)};
    krSetThreadDeadline(0);
    EXPECT_EQ(engine->Notify(insert, true, orphanArgs), 0u);  // nobody listens before an insert
    EXPECT_EQ(engine->Notify(insert, false, orphanArgs), DBIERR_FORIEGNKEYERR);
    // The exception is given the code alone, so the table and field names in its text must have
    // been left by the Notify call just before.
    EXPECT_EQ(
        EkrBaseException(DBIERR_FORIEGNKEYERR).GetProcessedErrorString(),
        u"Referential Integrity Violation. Orders(CustomerID) -> Customers(ID): Master record missing.");
    EXPECT_EQ(engine->Notify(insert, false, goodArgs), 0u);
    // Only the lock type is given; the record expected at index 1 is absent, which raises an
    // exception instead of returning a code.
    const os::Variant missingRecord[] = {os::Variant::FromInt32(krltNoLock)};
    EXPECT_THROW(engine->Notify(insert, false, missingRecord), EkrBaseRefIntegrityEngineException);
    // The deadline hold is over: a deadline can be set again.
    krSetThreadDeadline(60000);
    // Only the two after-insert calls that returned had taken a hold; the throwing call failed
    // while its arguments were decoded.
    EXPECT_NE(krThreadDeadline(), 4294967295u);
    krSetThreadDeadline(0);

    // Customers is only the target of the reference and has no reference descriptor of its own, so
    // no engine is built for it.
    EXPECT_EQ(TkrBaseRefIntegrityEngine::CreateFor(*customers.Descriptor, cursor.get()), nullptr);
}

}  // namespace
}  // namespace kr
