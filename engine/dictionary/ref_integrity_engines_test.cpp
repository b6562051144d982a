/*
 * Runs the referential integrity engines against an in-memory fake database and checks what record
 * changes do across tables. A test builds table descriptors, attaches references with actions to
 * them, hands them to the database and then inserts, modifies or deletes through a cursor. Opening
 * that cursor builds the engines, and the change itself triggers them. Results are read from three
 * places: the returned error code, the thread's pending text for that code, and the records and
 * counters the fake keeps. References have to be attached before the descriptor is handed over,
 * because the handover empties the test's pointer.
 */
#include "engine/dictionary/ref_integrity_engines.h"

#include <gtest/gtest.h>

#include "engine/dictionary/core_descriptor_test_support.h"
#include "engine/dictionary/default_descriptors.h"
#include "engine/dictionary/ref_integrity_test_support.h"

namespace kr {
namespace {

using testing::AddReference;
using testing::FakeRiCursor;
using testing::FakeRiDatabase;
using testing::FakeRiTable;
using testing::NewTable;

// The thread's pending text for aCode as the next exception of that code shows it.
std::u16string PendingText(uint32_t aCode) { return EkrBaseException(aCode).GetProcessedErrorString(); }

// Customers(ID, Code) and Orders(OrderID, CustomerID, CustomerCode), indexed on every key.
std::unique_ptr<TkrDataDictionary> Customers() {
    // Fields are numbered from 0, and the index keys, the AddReference sources and Value() all use
    // these numbers. The trailing true makes ByCode case-insensitive.
    return NewTable(u"Customers", {{u"ID", krtInt32}, {u"Code", krtWideString, 10}},
                    {{u"ByID", {0}}, {u"ByCode", {1}, true}});
}
std::unique_ptr<TkrDataDictionary> Orders() {
    // ByCustomerCode is case-insensitive like ByCode; the test on unseen key changes depends on
    // it.
    return NewTable(u"Orders",
                    {{u"OrderID", krtInt32}, {u"CustomerID", krtInt32}, {u"CustomerCode", krtWideString, 10}},
                    {{u"ByOrder", {0}}, {u"ByCustomer", {1}}, {u"ByCustomerCode", {2}, true}});
}

// Each test gets a fresh Db. Tests that loop over cases declare a local database instead, so that
// records, counters and injected failures of one case can't reach the next.
class RefIntegrityEngines : public ::testing::Test {
  protected:
    FakeRiTable& Add(std::unique_ptr<TkrDataDictionary> aTable) { return Db.AddTable(std::move(aTable)); }
    static os::Variant Null() { return os::Variant::Null(); }

    // Orders whose CustomerID must name a customer (index "ByID"), and customer 1.
    void OrdersRequireCustomers() {
        auto orders = Orders();
        // Field 1 of Orders, CustomerID, is the source and is looked up in the ByID index of
        // Customers. The reference sits on the detail table here; the delete and modify actions in
        // the other tests sit on the master.
        AddReference(*orders, u"Customers", u"ByID", {1}, {&TkrTargetRequiredActionDescriptor::ClassInfo});
        CustomerTable = &Add(Customers());
        OrderTable = &Add(std::move(orders));
        // The temporary cursor is gone after this statement, so it doesn't add to Db.OpenCursors.
        // A failing ASSERT leaves only this helper; the calling test would go on.
        ASSERT_EQ(Db.Open(u"Customers")->Insert(CustomerTable->Record({1, u"abc"})), 0u);
    }

    FakeRiDatabase Db;
    // Both pointers stay null until OrdersRequireCustomers has run; tests that add their own
    // tables don't use them.
    FakeRiTable* CustomerTable = nullptr;
    FakeRiTable* OrderTable = nullptr;
};

TEST_F(RefIntegrityEngines, OrphanInsertAndChangeToAMissingMasterAreRefused) {
    OrdersRequireCustomers();
    FakeRiTable& ordersTable = *OrderTable;
    auto cursor = Db.Open(u"Orders");
    EXPECT_TRUE(cursor->NestedTransactions());

    // Order 10 names customer 2, but only customer 1 exists.
    ASSERT_EQ(cursor->Insert(ordersTable.Record({10, 2, Null()})), DBIERR_FORIEGNKEYERR);
    EXPECT_EQ(
        PendingText(DBIERR_FORIEGNKEYERR),
        u"Referential Integrity Violation. Orders(CustomerID) -> Customers(ID): Master record missing.");
    EXPECT_TRUE(ordersTable.Records.empty());
    // Corrupted is expected wherever a change was made and then undone.
    // BlockDeleteRefusesBeforeAnythingIsDeleted expects it clear, as nothing was written there.
    EXPECT_TRUE(Db.Corrupted);

    int64_t order = 0;
    ASSERT_EQ(cursor->Insert(ordersTable.Record({10, 1, Null()}), &order), 0u);
    // Customer 3 doesn't exist, so the stored CustomerID must still be 1 afterwards.
    EXPECT_EQ(cursor->Modify(order, ordersTable.Record({10, 3, Null()})), DBIERR_FORIEGNKEYERR);
    EXPECT_EQ(ordersTable.Value(order, 1).AsInt64(), 1);                        // the change is undone
    EXPECT_EQ(cursor->Modify(order, ordersTable.Record({11, 1, Null()})), 0u);  // same key: no test needed
}

// The blocking test has to come before the deletion, unlike the master-required test, which runs
// after the record is written.
TEST_F(RefIntegrityEngines, BlockDeleteRefusesBeforeAnythingIsDeleted) {
    auto customers = Customers();
    AddReference(*customers, u"Orders", u"ByCustomer", {0}, {&TkrBlockDeleteActionDescriptor::ClassInfo});
    FakeRiTable& customerTable = Add(std::move(customers));
    FakeRiTable& orders = Add(Orders());
    auto cursor = Db.Open(u"Customers");
    int64_t busy = 0, idle = 0;
    ASSERT_EQ(cursor->Insert(customerTable.Record({1, u"a"}), &busy), 0u);
    ASSERT_EQ(cursor->Insert(customerTable.Record({2, u"b"}), &idle), 0u);
    ASSERT_EQ(Db.Open(u"Orders")->Insert(orders.Record({10, 1, Null()})), 0u);
    // Baseline taken after the setup inserts. An unchanged journal length shows that nothing was
    // written and rolled back, which the record count alone could not tell.
    const size_t changes = Db.Journal.size();

    EXPECT_EQ(cursor->Delete(busy), DBIERR_DETAILRECORDSEXIST);
    EXPECT_EQ(
        PendingText(DBIERR_DETAILRECORDSEXIST),
        u"Referential Integrity Violation. Customers(ID) -> Orders(CustomerID): Master has detail records. "
        u"Cannot delete or modify.");
    EXPECT_EQ(Db.Journal.size(), changes);  // refused before the deletion
    EXPECT_EQ(customerTable.Records.size(), 2u);
    EXPECT_FALSE(Db.Corrupted);
    // The same cursor stays usable after a refusal, and a customer without orders can be deleted.
    EXPECT_EQ(cursor->Delete(idle), 0u);
}

// Deleting one customer must delete its orders, and each of those deletions must in turn run the
// reference from Orders to Lines.
TEST_F(RefIntegrityEngines, CascadeDeleteFollowsAChainOfReferences) {
    auto customers = Customers();
    AddReference(*customers, u"Orders", u"ByCustomer", {0}, {&TkrCascadeDeleteActionDescriptor::ClassInfo});
    auto orders = Orders();
    AddReference(*orders, u"Lines", u"ByOrder", {0}, {&TkrCascadeDeleteActionDescriptor::ClassInfo});
    FakeRiTable& customerTable = Add(std::move(customers));
    FakeRiTable& orderTable = Add(std::move(orders));
    FakeRiTable& lines =
        Add(NewTable(u"Lines", {{u"OrderID", krtInt32}, {u"Item", krtInt32}}, {{u"ByOrder", {0}}}));
    auto customerCursor = Db.Open(u"Customers");
    auto orderCursor = Db.Open(u"Orders");
    auto lineCursor = Db.Open(u"Lines");
    int64_t gone = 0;
    ASSERT_EQ(customerCursor->Insert(customerTable.Record({1, u"a"}), &gone), 0u);
    ASSERT_EQ(customerCursor->Insert(customerTable.Record({2, u"b"})), 0u);
    // The customer is order / 10 in integer division: orders 10 and 11 belong to customer 1, order
    // 20 to customer 2.
    for (const int32_t order : {10, 11, 20})
        ASSERT_EQ(orderCursor->Insert(orderTable.Record({order, order / 10, Null()})), 0u);
    // Order 10 has two lines, so a cascade that stopped at the first match would leave one behind.
    // After the deletion only the line of order 20 may remain.
    for (const int32_t order : {10, 10, 11, 20}) ASSERT_EQ(lineCursor->Insert(lines.Record({order, 7})), 0u);

    ASSERT_EQ(customerCursor->Delete(gone), 0u);
    ASSERT_EQ(orderTable.Records.size(), 1u);
    EXPECT_EQ(orderTable.Value(orderTable.Records.begin()->first, 0).AsInt64(), 20);
    ASSERT_EQ(lines.Records.size(), 1u);
    EXPECT_EQ(lines.Value(lines.Records.begin()->first, 0).AsInt64(), 20);
}

// The target index decides whether the key has changed, not a comparison of the stored text.
TEST_F(RefIntegrityEngines, AKeyChangeTheTargetIndexDoesNotSeeRunsNothing) {
    auto customers = Customers();
    AddReference(*customers, u"Orders", u"ByCustomerCode", {1}, {&TkrBlockModifyActionDescriptor::ClassInfo});
    FakeRiTable& customerTable = Add(std::move(customers));
    FakeRiTable& orders = Add(Orders());
    auto cursor = Db.Open(u"Customers");
    int64_t customer = 0;
    ASSERT_EQ(cursor->Insert(customerTable.Record({1, u"abc"}), &customer), 0u);
    ASSERT_EQ(Db.Open(u"Orders")->Insert(orders.Record({10, 1, u"abc"})), 0u);

    // Letter case only: the case-insensitive index sees no change, not even the block runs.
    EXPECT_EQ(cursor->Modify(customer, customerTable.Record({1, u"ABC"})), 0u);
    // The new spelling is stored although no action ran, so it is also the value the refused
    // change below must fall back to.
    EXPECT_EQ(customerTable.Value(customer, 1).AsString(), u"ABC");
    EXPECT_FALSE(Db.Corrupted);
    // A real change is refused after it was made, and undone.
    EXPECT_EQ(cursor->Modify(customer, customerTable.Record({1, u"xyz"})), DBIERR_DETAILRECORDSEXIST);
    EXPECT_EQ(customerTable.Value(customer, 1).AsString(), u"ABC");
    EXPECT_TRUE(Db.Corrupted);
}

TEST_F(RefIntegrityEngines, CascadeModifyCopiesTheNewKey) {
    auto customers = Customers();
    AddReference(*customers, u"Orders", u"ByCustomer", {0}, {&TkrCascadeModifyActionDescriptor::ClassInfo});
    FakeRiTable& customerTable = Add(std::move(customers));
    FakeRiTable& orders = Add(Orders());
    auto cursor = Db.Open(u"Customers");
    auto orderCursor = Db.Open(u"Orders");
    int64_t customer = 0;
    ASSERT_EQ(cursor->Insert(customerTable.Record({1, u"a"}), &customer), 0u);
    // Two orders match key 1 and one does not. All three share OrderID 10, as only CustomerID
    // matters here.
    for (const int32_t customerID : {1, 1, 2})
        ASSERT_EQ(orderCursor->Insert(orders.Record({10, customerID, Null()})), 0u);

    ASSERT_EQ(cursor->Modify(customer, customerTable.Record({5, u"a"})), 0u);
    std::vector<int64_t> keys;
    for (const auto& [refNr, record] : orders.Records) keys.push_back(orders.Value(refNr, 1).AsInt64());
    // The two orders of customer 1 follow it from 1 to 5 and the order of customer 2 is left
    // alone. The expected sequence relies on Records being walked in insertion order.
    EXPECT_EQ(keys, (std::vector<int64_t>{5, 5, 2}));
}

// Changes that leave the records in the range: each record is changed once, and nothing fails.
TEST_F(RefIntegrityEngines, ModifyingActionsChangeEachMatchingRecordOnce) {
    struct Case {
        const TkrBaseActionDescriptor::Class* Action;
        bool NullKey;  // the deleted master's key is null (and so are the details')
    };
    // In both cases the action writes the value the field already holds: default 1 over key 1, or
    // null over null. The changed record still matches the deleted key, so a loop that runs until
    // no match is left would never end.
    for (const Case& c : {Case{&TkrSetDefaultDeleteActionDescriptor::ClassInfo, false},
                          Case{&TkrClearDeleteActionDescriptor::ClassInfo, true}}) {
        SCOPED_TRACE(std::string(c.Action->Name.begin(), c.Action->Name.end()));
        FakeRiDatabase db;
        auto customers = Customers();
        AddReference(*customers, u"Orders", u"ByCustomer", {0}, {c.Action});
        auto orders = Orders();
        // The default of Orders.CustomerID is the key of the master being deleted.
        auto& fallback = static_cast<TkrConstDefaultValueDescriptor&>(
            orders->FieldsDescriptor().FieldDescriptor(1).AddDefaultValue(
                &TkrConstDefaultValueDescriptor::ClassInfo));
        fallback.SetAsVariant(1);
        FakeRiTable& customerTable = db.AddTable(std::move(customers));
        FakeRiTable& orderTable = db.AddTable(std::move(orders));
        auto cursor = db.Open(u"Customers");
        auto orderCursor = db.Open(u"Orders");
        const os::Variant key = c.NullKey ? os::Variant::Null() : os::Variant(1);
        int64_t master = 0;
        ASSERT_EQ(cursor->Insert(customerTable.Record({key, u"a"}), &master), 0u);
        for (int i = 0; i < 3; ++i)
            ASSERT_EQ(orderCursor->Insert(orderTable.Record({10 + i, key, Null()})), 0u);
        ASSERT_EQ(orderCursor->Insert(orderTable.Record({20, 2, Null()})), 0u);
        // Cleared after the setup so that only changes made by the Delete are counted.
        db.Modifies = 0;

        ASSERT_EQ(cursor->Delete(master), 0u);
        // Three orders match the deleted key. Order 20 belongs to customer 2 and must not be
        // touched, and no order is removed.
        EXPECT_EQ(db.Modifies, 3);
        EXPECT_EQ(orderTable.Records.size(), 4u);
    }
}

TEST_F(RefIntegrityEngines, CascadesAreBoundedInDepth) {
    // A chain of employees, each the boss of the next: deleting the first deletes the chain.
    for (const int32_t length : {krMaxCascadeDepth + 1, krMaxCascadeDepth + 2}) {
        SCOPED_TRACE(length);
        FakeRiDatabase db;
        auto staff =
            NewTable(u"Staff", {{u"ID", krtInt32}, {u"Boss", krtInt32}}, {{u"ByID", {0}}, {u"ByBoss", {1}}});
        // The target name is empty because the clone descriptor makes Staff refer to itself: the
        // ID of a deleted record is looked up in ByBoss.
        AddReference(*staff, u"", u"ByBoss", {0}, {&TkrCascadeDeleteActionDescriptor::ClassInfo},
                     &TkrCloneTargetCursorDescriptor::ClassInfo);
        FakeRiTable& table = db.AddTable(std::move(staff));
        auto cursor = db.Open(u"Staff");
        int64_t first = 0;
        // Employee id has boss id - 1. The first one gets boss 0, which no record has, and only
        // its reference number is kept.
        for (int32_t id = 1; id <= length; ++id)
            ASSERT_EQ(cursor->Insert(table.Record({id, id - 1}), id == 1 ? &first : nullptr), 0u);

        const uint32_t code = cursor->Delete(first);
        if (length <= krMaxCascadeDepth + 1) {
            EXPECT_EQ(code, 0u);
            EXPECT_TRUE(table.Records.empty());
        } else {
            EXPECT_EQ(code, DBIERR_INVALIDDESC);
            // The text spells out 32, so changing krMaxCascadeDepth means changing this string as
            // well.
            EXPECT_TRUE(testing::Contains(PendingText(code), u"cascade more than 32 levels deep"));
            // The refusal at the deepest level has to undo the deletions of all levels above it.
            EXPECT_EQ(table.Records.size(), static_cast<size_t>(length));  // all undone
        }
    }
}

TEST_F(RefIntegrityEngines, NullSourceValues) {
    struct Case {
        bool SourceSkips;
        bool ActionSkips;
        bool NullMasterExists;
        uint32_t Expected;
    };
    // Skipping on either the source or the action lets a null CustomerID pass. With neither set,
    // null is looked up like any other value: refused without a master whose ID is null, accepted
    // with one.
    for (const Case& c : {Case{true, false, false, 0}, Case{false, true, false, 0},
                          Case{false, false, false, DBIERR_FORIEGNKEYERR}, Case{false, false, true, 0}}) {
        // The flags form a number that identifies the case in a failure: 4, 2, 0 and 1 in the
        // order above.
        SCOPED_TRACE(c.SourceSkips * 4 + c.ActionSkips * 2 + c.NullMasterExists);
        FakeRiDatabase db;
        auto orders = Orders();
        TkrReferenceDescriptor& reference = AddReference(*orders, u"Customers", u"ByID", {1},
                                                         {&TkrTargetRequiredActionDescriptor::ClassInfo});
        reference.Sources(0).SetSkipOnNull(c.SourceSkips);
        reference.Actions(0).SetSkipOnNull(c.ActionSkips);
        FakeRiTable& customers = db.AddTable(Customers());
        FakeRiTable& orderTable = db.AddTable(std::move(orders));
        if (c.NullMasterExists) {
            ASSERT_EQ(db.Open(u"Customers")->Insert(customers.Record({Null(), u"x"})), 0u);
        }
        // Customer 1 is there in each case, so the refusal comes from the missing null key and not
        // from an empty table.
        ASSERT_EQ(db.Open(u"Customers")->Insert(customers.Record({1, u"y"})), 0u);
        EXPECT_EQ(db.Open(u"Orders")->Insert(orderTable.Record({10, Null(), Null()})), c.Expected);
    }
}

TEST_F(RefIntegrityEngines, TheLastDeclaredReferenceIsReported) {
    auto orders = Orders();
    AddReference(*orders, u"Customers", u"ByID", {1}, {&TkrTargetRequiredActionDescriptor::ClassInfo});
    AddReference(*orders, u"Customers", u"ByCode", {2}, {&TkrTargetRequiredActionDescriptor::ClassInfo});
    Add(Customers());
    FakeRiTable& orderTable = Add(std::move(orders));
    // Customers is empty, so both references are violated. The text must name CustomerCode, the
    // source of the reference added second.
    EXPECT_EQ(Db.Open(u"Orders")->Insert(orderTable.Record({10, 1, u"abc"})), DBIERR_FORIEGNKEYERR);
    EXPECT_EQ(
        PendingText(DBIERR_FORIEGNKEYERR),
        u"Referential Integrity Violation. Orders(CustomerCode) -> Customers(Code): Master record missing.");
}

TEST_F(RefIntegrityEngines, TargetIndexProblemsShowAtTheFirstNotification) {
    struct Case {
        const char16_t* Index;
        std::initializer_list<int32_t> Sources;
        uint32_t Expected;
    };
    // The first case gives two source fields to an index with one key field; the second names an
    // index other than the two Customers() declares.
    for (const Case& c : {Case{u"ByID", {1, 2}, DBIERR_INVALIDDESC},
                          Case{u"Sequential Access Index", {1}, DBIERR_INVALIDIDXDESC}}) {
        // The length of the index name tells the cases apart: 4 or 23.
        SCOPED_TRACE(std::u16string(c.Index).size());
        FakeRiDatabase db;
        auto orders = Orders();
        AddReference(*orders, u"Customers", c.Index, c.Sources,
                     {&TkrTargetRequiredActionDescriptor::ClassInfo});
        db.AddTable(Customers());
        FakeRiTable& orderTable = db.AddTable(std::move(orders));
        auto cursor = db.Open(u"Orders");  // building the engines opens nothing yet
        // Opens counts the target cursors opened by the engines, not the test's own Db.Open, so it
        // is still 0 here. A bad target index therefore goes unnoticed until the first insert.
        EXPECT_EQ(db.Opens, 0);
        EXPECT_EQ(cursor->Insert(orderTable.Record({10, 1, u"a"})), c.Expected);
    }
}

// A lock or time-out while looking for the master is not a missing master.
TEST_F(RefIntegrityEngines, FailuresOfTheExistenceTestPassThrough) {
    OrdersRequireCustomers();
    FakeRiTable& orderTable = *OrderTable;
    // Customer 1 exists, so without this injected failure the insert would succeed. The code must
    // come back unchanged, with the reference named in the text and the record undone.
    Db.FailExistence = DBIERR_FILELOCKED;
    EXPECT_EQ(Db.Open(u"Orders")->Insert(orderTable.Record({10, 1, Null()})), DBIERR_FILELOCKED);
    EXPECT_EQ(PendingText(DBIERR_FILELOCKED),
              u"Referential Integrity Violation. Orders(CustomerID) -> Customers(ID): File is locked.");
    EXPECT_TRUE(orderTable.Records.empty());
}

TEST_F(RefIntegrityEngines, TargetsOpenByNameAndFailuresAreDecorated) {
    auto orders = Orders();
    TkrNestedTableDescriptor& notes = orders->TablesDescriptor().AddTable(u"Notes");
    notes.FieldsDescriptor().AddField(u"OrderID", u"", krtInt32, 0, 0, false);
    notes.AddRecordDescriptor();
    // Notes needs an index on its OrderID, because the references below look up their matches
    // through ByOrder.
    static_cast<TkrCompKeyDescriptor&>(
        notes.EnsureIndicesDescriptor().AddIndex(u"ByOrder", 0, idAll, u"").KeyDescriptor())
        .Add(0);
    AddReference(*orders, u"Notes", u"ByOrder", {0}, {&TkrBlockDeleteActionDescriptor::ClassInfo},
                 &TkrRelativeTargetCursorDescriptor::ClassInfo);
    AddReference(*orders, u".Notes", u"ByOrder", {0}, {&TkrBlockDeleteActionDescriptor::ClassInfo},
                 &TkrRelativeTargetCursorDescriptor::ClassInfo);
    FakeRiTable& orderTable = Add(std::move(orders));
    // The nested table is registered under its full path. Its descriptor comes from orderTable,
    // since orders has been moved from.
    Db.AddTable(u"Orders:Notes", orderTable.Descriptor->GetChild(u"Notes"));
    auto cursor = Db.Open(u"Orders");
    int64_t order = 0;
    ASSERT_EQ(cursor->Insert(orderTable.Record({10, 1, Null()}), &order), 0u);
    EXPECT_EQ(cursor->Delete(order), 0u);
    // The list holds both paths in the order in which the engines opened them.
    EXPECT_EQ(Db.OpenedNames, (std::vector<std::u16string>{u"Orders:.:Notes", u"Orders:Notes"}));

    ASSERT_EQ(cursor->Insert(orderTable.Record({11, 1, Null()}), &order), 0u);
    // A new cursor is needed: the engines of the first one already hold open targets from the
    // earlier Delete and would not meet FailOpen.
    auto failing = Db.Open(u"Orders");
    Db.FailOpen = DBIERR_INVALIDPASSWORD;
    EXPECT_EQ(failing->Delete(order), DBIERR_INVALIDPASSWORD);
    // The parentheses after the target are empty because the table could not be opened, so its key
    // fields are not known.
    EXPECT_EQ(PendingText(DBIERR_INVALIDPASSWORD),
              u"Referential Integrity Violation. Orders(OrderID) -> Orders:Notes(): Invalid password given.");
}

TEST_F(RefIntegrityEngines, AnIdleTargetCursorClosesOnRequest) {
    OrdersRequireCustomers();
    FakeRiTable& orderTable = *OrderTable;
    auto cursor = Db.Open(u"Orders");
    ASSERT_EQ(cursor->Insert(orderTable.Record({10, 1, Null()})), 0u);
    // One is the test's cursor on Orders, the other the target cursor on Customers, which the
    // engine keeps open after the insert.
    ASSERT_EQ(Db.OpenCursors, 2);

    TkrBaseTargetCursorEngine& target = cursor->Handler()->References(0).TargetCursor();
    // The test holds its own reference to the handler, so it can still call it after the target
    // cursor and even the engine are gone.
    const Ref<IkrRequestCloseHandler> handler =
        static_cast<FakeRiCursor&>(target.Cursor()).RequestCloseHandler();
    // BeginUse and EndUse bracket a use of the target cursor; a close request in between must not
    // pull it away.
    target.BeginUse();
    handler->RequestClose(nullptr);  // a use is running: stays open
    EXPECT_TRUE(target.CursorOpen());
    target.EndUse();
    handler->RequestClose(nullptr);
    EXPECT_FALSE(target.CursorOpen());
    EXPECT_EQ(Db.OpenCursors, 1);

    ASSERT_EQ(cursor->Insert(orderTable.Record({11, 1, Null()})), 0u);  // opens and prepares again
    EXPECT_EQ(Db.Opens, 2);
    cursor.reset();  // the engine disconnects the handler before it goes
    // The request now reaches a handler without an engine and must do nothing.
    handler->RequestClose(nullptr);
    EXPECT_EQ(Db.OpenCursors, 0);
}

// An action that no engine class carries out.
class TkrTestActionDescriptor : public TkrBaseActionDescriptor {
  public:
    static const Class ClassInfo;
    const TkrDescriptorClass& ClassType() const noexcept override { return ClassInfo; }
    explicit TkrTestActionDescriptor(TkrDescriptorOwner* aParent) : TkrBaseActionDescriptor(aParent) {}
};
// The expected message in the next test says TkrTestActionEngine where this name says
// TkrTestActionDescriptor, so renaming the class changes that text too.
const TkrBaseActionDescriptor::Class TkrTestActionDescriptor::ClassInfo{
    {u"TkrTestActionDescriptor", &TkrBaseActionDescriptor::ClassInfo,
     TkrBaseActionDescriptor::ClassInfo.GetList},
    &Class::Make<TkrTestActionDescriptor>};

TEST_F(RefIntegrityEngines, AnActionWithoutAnEngineClassIsRefusedWhenTheEnginesAreBuilt) {
    auto orders = Orders();
    AddReference(*orders, u"Customers", u"ByID", {1}, {&TkrTestActionDescriptor::ClassInfo});
    Add(Customers());
    FakeRiTable& orderTable = Add(std::move(orders));
    // Attaching the reference and adding the table both succeed; the exception comes from
    // constructing the cursor. $3C8F and 15503 are the same error code in hexadecimal and decimal.
    EXPECT_EQ(testing::MessageOf([&] { FakeRiCursor cursor(Db, orderTable); }),
              u"KorvidDB: Unknown Action engine: \"TkrTestActionEngine\" [$3C8F/15503]");
}

}  // namespace
}  // namespace kr
