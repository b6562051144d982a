// Referential integrity and the audit log on the server's own tables: references between stored tables
// acted on by real table cursors, cascades bounded in depth, cycles refused when a table is built, and the
// audit table a build makes and a restructure puts aside.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "engine/dictionary/audit_descriptor.h"
#include "engine/dictionary/ref_integrity_descriptors.h"
#include "engine/dictionary/ref_integrity_engines.h"
#include "engine/dictionary/ref_integrity_test_support.h"
#include "engine/server/bulk_test_support.h"

namespace kr {
namespace {

using namespace kr::test_bulk;

using testing::AddReference;
using testing::NewTable;

class ServerRefIntegrityTest : public BulkFixture {
  protected:
    static std::unique_ptr<TkrDataDictionary> Customers() {
        return NewTable(u"Customers", {{u"ID", krtInt32}, {u"Code", krtWideString, 10}},
                        {{u"ByID", {0}}, {u"ByCode", {1}, true}});
    }
    static std::unique_ptr<TkrDataDictionary> Orders() {
        return NewTable(
            u"Orders",
            {{u"OrderID", krtInt32}, {u"CustomerID", krtInt32}, {u"CustomerCode", krtWideString, 10}},
            {{u"ByOrder", {0}}, {u"ByCustomer", {1}}, {u"ByCustomerCode", {2}, true}});
    }
    void BuildTable(std::u16string_view aName, std::unique_ptr<TkrDataDictionary> aDictionary) {
        ASSERT_EQ(Db->TableBuild(false, aName, {}, aDictionary.get(), tsPersistent, false), 0u)
            << os::Utf16ToUtf8(LastMessage());
    }
    // A record of the cursor's table with the values in field order.
    static Bytes Row(TkrServerTableCursor* aCursor, std::initializer_list<os::Variant> aValues) {
        const TkrFieldsDescriptor& fields = *aCursor->Table()->FieldsDescriptor();
        Bytes record(static_cast<size_t>(fields.RecordLength()) + 8, 0);
        fields.InitRecord(record.data());
        int32_t field = 0;
        for (const os::Variant& value : aValues)
            fields.SetFieldByIndexAsVariant(record.data(), field++, value);
        return record;
    }
    static uint32_t Insert(TkrServerTableCursor* aCursor, std::initializer_list<os::Variant> aValues) {
        Bytes record = Row(aCursor, aValues);
        return aCursor->RecordInsert(krltNoLock, record.data());
    }
    // Positions on the record whose first field is aKey (index aIndex) and reads it into aRecord.
    static void Seek(TkrServerTableCursor* aCursor, std::u16string_view aIndex, const os::Variant& aKey,
                     Bytes& aRecord) {
        ASSERT_EQ(aCursor->SwitchToIndex(aIndex, 0, false), 0u);
        aRecord = Row(aCursor, {aKey});
        Bytes key = aRecord;
        ASSERT_EQ(aCursor->RecordGetForKey(1, 0, false, key.data(), aRecord.data(), true, true), 0u);
    }
    static uint32_t DeleteWhere(TkrServerTableCursor* aCursor, std::u16string_view aIndex,
                                const os::Variant& aKey) {
        Bytes record;
        Seek(aCursor, aIndex, aKey, record);
        return aCursor->RecordDelete(record.data());
    }
    // The message of the last failure as the client shows it (the code's standard message in place of
    // its marker).
    static std::u16string ClientText() {
        uint32_t code = 0;
        std::u16string text;
        EkrBaseException::GetLastConvertedException(code, text);
        TkrCustomInfos details;
        EkrBaseException::ExtractCustomInfos(text, details);
        constexpr std::u16string_view kMarker = u"<[!Org!]>";
        if (const size_t at = text.find(kMarker); at != std::u16string::npos)
            text.replace(at, kMarker.size(), krGetErrorString(code));
        return text;
    }
    // The first field of every record, in storage order.
    static std::vector<int32_t> FirstFields(TkrServerTableCursor* aCursor) {
        std::vector<int32_t> values;
        EXPECT_EQ(aCursor->SwitchToIndex({}, -1, false), 0u);
        Bytes record(static_cast<size_t>(aCursor->RecordLength()) + 8);
        EXPECT_EQ(aCursor->SetToBegin(), 0u);
        while (aCursor->RecordGetNext(krltNoLock, record.data()) == 0)
            values.push_back(Field(aCursor, record, 0).AsInt32());
        std::sort(values.begin(), values.end());
        return values;
    }
};

TEST_F(ServerRefIntegrityTest, AnOrphanIsRefusedWithTheNamesOfBothSides) {
    auto orders = Orders();
    AddReference(*orders, u"Customers", u"ByID", {1}, {&TkrTargetRequiredActionDescriptor::ClassInfo});
    BuildTable(u"Customers", Customers());
    BuildTable(u"Orders", std::move(orders));
    TkrServerTableCursor* customers = Open(u"Customers");
    TkrServerTableCursor* cursor = Open(u"Orders");
    ASSERT_EQ(Insert(customers, {1, u"abc"}), 0u);

    EXPECT_EQ(Insert(cursor, {10, 2}), DBIERR_FORIEGNKEYERR);  // 9733
    EXPECT_EQ(
        ClientText(),
        u"Referential Integrity Violation. Orders(CustomerID) -> Customers(ID): Master record missing.");
    EXPECT_EQ(RecordCount(cursor), 0u);
    EXPECT_EQ(Insert(cursor, {10, 1}), 0u);
    EXPECT_EQ(RecordCount(cursor), 1u);
}

TEST_F(ServerRefIntegrityTest, ALockedMasterIsReportedAsALockNotAsAMissingMaster) {
    auto orders = Orders();
    AddReference(*orders, u"Customers", u"ByID", {1}, {&TkrTargetRequiredActionDescriptor::ClassInfo});
    BuildTable(u"Customers", Customers());
    BuildTable(u"Orders", std::move(orders));
    TkrServerTableCursor* customers = Open(u"Customers");
    ASSERT_EQ(Insert(customers, {1, u"abc"}), 0u);
    ASSERT_EQ(customers->Close(), 0u);
    // Another session holds the customers exclusively: the existence test cannot get at the master.
    TkrAbstractCursor* holder = nullptr;
    ASSERT_EQ(
        OpenDatabase(NewSession())->CursorOpen(holder, u"Customers", {}, omReadWrite, smExclusive, 0, false),
        0u);
    const uint32_t code = Insert(Open(u"Orders"), {10, 1});
    EXPECT_NE(code, 0u);
    EXPECT_NE(code, DBIERR_FORIEGNKEYERR);
}

TEST_F(ServerRefIntegrityTest, BlockDeleteRefusesAndDeletesNothing) {
    auto customers = Customers();
    AddReference(*customers, u"Orders", u"ByCustomer", {0}, {&TkrBlockDeleteActionDescriptor::ClassInfo});
    BuildTable(u"Customers", std::move(customers));
    BuildTable(u"Orders", Orders());
    TkrServerTableCursor* cursor = Open(u"Customers");
    TkrServerTableCursor* orders = Open(u"Orders");
    ASSERT_EQ(Insert(cursor, {1, u"a"}), 0u);
    ASSERT_EQ(Insert(cursor, {2, u"b"}), 0u);
    ASSERT_EQ(Insert(orders, {10, 1}), 0u);

    EXPECT_EQ(DeleteWhere(cursor, u"ByID", 1), DBIERR_DETAILRECORDSEXIST);  // 9734
    EXPECT_EQ(
        ClientText(),
        u"Referential Integrity Violation. Customers(ID) -> Orders(CustomerID): Master has detail records. "
        u"Cannot delete or modify.");
    EXPECT_EQ(FirstFields(cursor), (std::vector<int32_t>{1, 2}));
    EXPECT_EQ(FirstFields(orders), (std::vector<int32_t>{10}));
    EXPECT_EQ(DeleteWhere(cursor, u"ByID", 2), 0u);
    EXPECT_EQ(FirstFields(cursor), (std::vector<int32_t>{1}));
}

TEST_F(ServerRefIntegrityTest, CascadeDeleteFollowsAChainOfTables) {
    auto customers = Customers();
    AddReference(*customers, u"Orders", u"ByCustomer", {0}, {&TkrCascadeDeleteActionDescriptor::ClassInfo});
    auto orders = Orders();
    AddReference(*orders, u"Lines", u"ByOrder", {0}, {&TkrCascadeDeleteActionDescriptor::ClassInfo});
    BuildTable(u"Customers", std::move(customers));
    BuildTable(u"Orders", std::move(orders));
    BuildTable(u"Lines",
               NewTable(u"Lines", {{u"OrderID", krtInt32}, {u"Item", krtInt32}}, {{u"ByOrder", {0}}}));
    TkrServerTableCursor* cursor = Open(u"Customers");
    TkrServerTableCursor* orderCursor = Open(u"Orders");
    TkrServerTableCursor* lineCursor = Open(u"Lines");
    ASSERT_EQ(Insert(cursor, {1, u"a"}), 0u);
    ASSERT_EQ(Insert(cursor, {2, u"b"}), 0u);
    for (const int32_t order : {10, 11, 20}) ASSERT_EQ(Insert(orderCursor, {order, order / 10}), 0u);
    for (const int32_t order : {10, 10, 11, 20}) ASSERT_EQ(Insert(lineCursor, {order, 7}), 0u);

    ASSERT_EQ(DeleteWhere(cursor, u"ByID", 1), 0u);
    EXPECT_EQ(FirstFields(cursor), (std::vector<int32_t>{2}));
    EXPECT_EQ(FirstFields(orderCursor), (std::vector<int32_t>{20}));
    EXPECT_EQ(FirstFields(lineCursor), (std::vector<int32_t>{20}));
}

TEST_F(ServerRefIntegrityTest, ACaseOnlyKeyChangeUnderACaseInsensitiveIndexRunsNothing) {
    auto customers = Customers();
    AddReference(*customers, u"Orders", u"ByCustomerCode", {1}, {&TkrBlockModifyActionDescriptor::ClassInfo});
    BuildTable(u"Customers", std::move(customers));
    BuildTable(u"Orders", Orders());
    TkrServerTableCursor* cursor = Open(u"Customers");
    ASSERT_EQ(Insert(cursor, {1, u"abc"}), 0u);
    ASSERT_EQ(Insert(Open(u"Orders"), {10, 1, u"abc"}), 0u);

    Bytes record;
    Seek(cursor, u"ByID", 1, record);
    Bytes changed = Row(cursor, {1, u"ABC"});
    EXPECT_EQ(cursor->RecordModify(changed.data(), true), 0u);
    Seek(cursor, u"ByID", 1, record);
    EXPECT_EQ(Field(cursor, record, 1).AsString(), u"ABC");
    changed = Row(cursor, {1, u"xyz"});
    EXPECT_EQ(cursor->RecordModify(changed.data(), true), DBIERR_DETAILRECORDSEXIST);
    Seek(cursor, u"ByID", 1, record);
    EXPECT_EQ(Field(cursor, record, 1).AsString(), u"ABC");
}

TEST_F(ServerRefIntegrityTest, ACascadeDeeperThan32LevelsIsRefusedAndUndone) {
    // A hierarchy: deleting a node deletes its children. A chain of 40 nodes cascades 39 levels deep.
    auto nodes =
        NewTable(u"Nodes", {{u"ID", krtInt32}, {u"Parent", krtInt32}}, {{u"ByID", {0}}, {u"ByParent", {1}}});
    AddReference(*nodes, u"Nodes", u"ByParent", {0}, {&TkrCascadeDeleteActionDescriptor::ClassInfo});
    BuildTable(u"Nodes", std::move(nodes));
    TkrServerTableCursor* cursor = Open(u"Nodes");
    for (int32_t id = 0; id < 40; ++id) ASSERT_EQ(Insert(cursor, {id, id - 1}), 0u);

    EXPECT_EQ(DeleteWhere(cursor, u"ByID", 0), DBIERR_INVALIDDESC);  // 10004
    EXPECT_NE(ClientText().find(u"32"), std::u16string::npos) << os::Utf16ToUtf8(ClientText());
    EXPECT_EQ(RecordCount(cursor), 40u);
    // A chain within the limit goes.
    EXPECT_EQ(DeleteWhere(cursor, u"ByID", 20), 0u);
    EXPECT_EQ(RecordCount(cursor), 20u);
}

TEST_F(ServerRefIntegrityTest, ACascadeCycleIsRefusedWhenTheTableIsBuilt) {
    // A table and its nested table that delete each other's records.
    auto table = NewTable(u"Cyclic", {{u"ID", krtInt32}}, {{u"ByID", {0}}});
    TkrNestedTableDescriptor& child = table->TablesDescriptor().AddTable(u"Child");
    child.FieldsDescriptor().AddField(u"ID", u"", krtInt32, 0, 0, false);
    child.AddRecordDescriptor();
    static_cast<TkrCompKeyDescriptor&>(
        child.EnsureIndicesDescriptor().AddIndex(u"ByID", 0, idAll, u"").KeyDescriptor())
        .Add(0);
    AddReference(*table, u"Child", u"ByID", {0}, {&TkrCascadeDeleteActionDescriptor::ClassInfo},
                 &TkrRelativeTargetCursorDescriptor::ClassInfo);
    AddReference(child, u"..", u"ByID", {0}, {&TkrCascadeDeleteActionDescriptor::ClassInfo},
                 &TkrRelativeTargetCursorDescriptor::ClassInfo);
    EXPECT_EQ(Db->TableBuild(false, u"Cyclic", {}, table.get(), tsPersistent, false), DBIERR_INVALIDDESC);
    EXPECT_EQ(ClientText(),
              u"Referential integrity actions cascade in a cycle: Cyclic -> Cyclic:Child -> Cyclic");
    bool exists = true;
    EXPECT_EQ(Db->TableExists(u"Cyclic", {}, exists, false), 0u);
    EXPECT_FALSE(exists);
}

TEST_F(ServerRefIntegrityTest, TheAuditTableIsBuiltAndPutAsideByARestructure) {
    auto table = NewTable(u"T", {{u"ID", krtInt32}, {u"Name", krtWideString, 30}, {u"Price", krtInt32}}, {});
    static_cast<TkrAuditDescriptor&>(
        table->CustomDescsDescriptor().AddCustom(u"Audit", &TkrAuditDescriptor::ClassInfo))
        .SetUseAudit(true);
    BuildTable(u"T", std::move(table));
    TkrServerTableCursor* cursor = Open(u"T");
    for (int32_t id = 0; id < 5; ++id) ASSERT_EQ(Insert(cursor, {id, u"n", id * 10}), 0u);
    ASSERT_EQ(cursor->Close(), 0u);

    TkrDataDictionary dictionary;
    ASSERT_EQ(Db->TableGetDictionary(u"T", {}, &dictionary), 0u);
    ASSERT_EQ(dictionary.TablesDescriptor().TableCount(), 1);
    TkrBaseTableDescriptor& log = dictionary.TablesDescriptor().GetTableDescriptorFromName(krAuditTableName);
    EXPECT_EQ(log.FieldsDescriptor().FieldCount(), 7);
    ASSERT_NE(log.IndicesDescriptor(), nullptr);
    EXPECT_EQ(log.IndicesDescriptor()->IndexCount(), 2);

    // A new field: the old audit table no longer fits and is put aside; the rows stay.
    dictionary.FieldsDescriptor().AddField(u"Extra", u"", krtInt32, 0, 0, false);
    TkrAbstractTaskInfo* task = nullptr;
    ASSERT_EQ(Db->TableRestructure(u"T", {}, &dictionary, nullptr, false, task), 0u)
        << os::Utf16ToUtf8(LastMessage());
    const TkrTaskStatus status = WaitForTask(task);
    EXPECT_EQ(status.tsErrorCode, 0u) << os::Utf16ToUtf8(status.tsErrorMessage);
    EXPECT_EQ(task->Close(), 0u);
    TkrDataDictionary after;
    ASSERT_EQ(Db->TableGetDictionary(u"T", {}, &after), 0u);
    EXPECT_GE(after.TablesDescriptor().GetTableIndexFromName(u"Audit Log Old_1"), 0);
    EXPECT_EQ(
        after.TablesDescriptor().GetTableDescriptorFromName(krAuditTableName).FieldsDescriptor().FieldCount(),
        8);
    EXPECT_EQ(FirstFields(Open(u"T")), (std::vector<int32_t>{0, 1, 2, 3, 4}));
}

TEST_F(ServerRefIntegrityTest, AnEncipheredMasterOpensWithTheSessionsPasswordsAlone) {
    // The reference names the master table only; its password is the session's.
    auto orders = Orders();
    AddReference(*orders, u"Customers", u"ByID", {1}, {&TkrTargetRequiredActionDescriptor::ClassInfo});
    auto customers = Customers();
    ASSERT_EQ(Db->TableBuild(false, u"Customers", u"secret", customers.get(), tsPersistent, false), 0u)
        << os::Utf16ToUtf8(LastMessage());
    BuildTable(u"Orders", std::move(orders));
    ASSERT_EQ(Session->PasswordAdd(u"secret"), 0u);
    TkrServerTableCursor* master = Open(u"Customers");
    ASSERT_NE(master, nullptr);
    ASSERT_EQ(Insert(master, {1, u"abc"}), 0u);
    ASSERT_EQ(master->Close(), 0u);
    TkrServerTableCursor* cursor = Open(u"Orders");
    EXPECT_EQ(Insert(cursor, {10, 1}), 0u);
    EXPECT_EQ(Insert(cursor, {11, 2}), DBIERR_FORIEGNKEYERR);

    // Without the password the master cannot be read: that is what the insert reports.
    ASSERT_EQ(cursor->Close(), 0u);
    ASSERT_EQ(Session->PasswordRemoveAll(), 0u);
    Restart();
    cursor = Open(u"Orders");
    const uint32_t code = Insert(cursor, {12, 1});
    EXPECT_NE(code, 0u);
    EXPECT_NE(code, DBIERR_FORIEGNKEYERR);
    EXPECT_EQ(RecordCount(cursor), 1u);
    // Neither the table's dictionary nor its file holds the master's password.
    TkrDataDictionary dictionary;
    ASSERT_EQ(Db->TableGetDictionary(u"Orders", {}, &dictionary), 0u);
    std::ifstream file(Dir.Path() / "Orders.kr1", std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const std::string wide("s\0e\0c\0r\0e\0t\0", 12);
    EXPECT_EQ(bytes.find(wide), std::string::npos);
    EXPECT_EQ(bytes.find("secret"), std::string::npos);
}

TEST_F(ServerRefIntegrityTest, PackAndRecoverCarryTheRecordsOfANestedTable) {
    auto table = NewTable(u"T", {{u"ID", krtInt32}, {u"Name", krtWideString, 30}, {u"Price", krtInt32}}, {});
    static_cast<TkrAuditDescriptor&>(
        table->CustomDescsDescriptor().AddCustom(u"Audit", &TkrAuditDescriptor::ClassInfo))
        .SetUseAudit(true);
    BuildTable(u"T", std::move(table));
    TkrServerTableCursor* cursor = Open(u"T");
    TkrServerTableCursor* log = Open(u"T:Audit Log");
    ASSERT_NE(log, nullptr);
    for (int32_t id = 0; id < 40; ++id) {
        ASSERT_EQ(Insert(cursor, {id, u"n", id}), 0u);
        if (id % 2 == 0) {
            ASSERT_EQ(Insert(log, {id, u"logged", id}), 0u) << os::Utf16ToUtf8(ClientText());
        }
    }
    ASSERT_EQ(log->Close(), 0u);
    ASSERT_EQ(cursor->Close(), 0u);
    std::vector<int32_t> logged;
    for (int32_t id = 0; id < 40; id += 2) logged.push_back(id);

    TkrAbstractTaskInfo* task = nullptr;
    ASSERT_EQ(Db->TablePack(u"T", {}, task), 0u) << os::Utf16ToUtf8(LastMessage());
    TkrTaskStatus status = WaitForTask(task);
    EXPECT_EQ(status.tsErrorCode, 0u) << os::Utf16ToUtf8(status.tsErrorMessage);
    EXPECT_EQ(status.tsRecsWritten, 60u);
    EXPECT_EQ(task->Close(), 0u);
    EXPECT_EQ(FirstFields(Open(u"T:Audit Log")), logged);

    Restart();
    ASSERT_EQ(Db->TableRecover(u"T", {}, task), 0u) << os::Utf16ToUtf8(LastMessage());
    status = WaitForTask(task);
    EXPECT_EQ(status.tsErrorCode, 0u) << os::Utf16ToUtf8(status.tsErrorMessage);
    EXPECT_EQ(task->Close(), 0u);
    EXPECT_EQ(RecordCount(Open(u"T_Recovered")), 40u);
    EXPECT_EQ(FirstFields(Open(u"T_Recovered:Audit Log")), logged);
    EXPECT_EQ(RecordCount(Open(u"T_Failed")), 0u);
}

}  // namespace
}  // namespace kr
