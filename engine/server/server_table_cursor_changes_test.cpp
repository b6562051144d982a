// Tests of the table cursor's changes: inserts, modifies and deletes with their locks and transaction
// levels, auto-increment values, record revisions, BLOBs, BLOB copies, table streams and field renames,
// on tables of a local engine.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "engine/dictionary/data_dictionary.h"
#include "engine/dictionary/default_descriptors.h"
#include "engine/dictionary/field_descriptors.h"
#include "engine/dictionary/indices_descriptors.h"
#include "engine/dictionary/key_descriptors.h"
#include "engine/foundation/errors.h"
#include "engine/foundation/exceptions.h"
#include "engine/foundation/memory_stream.h"
#include "engine/server/blob_link_handler.h"
#include "engine/server/engine_extenders.h"
#include "engine/server/local_engine_test_support.h"
#include "engine/server/root_table.h"
#include "engine/server/server_database.h"
#include "engine/server/server_session.h"
#include "engine/server/server_table_cursor.h"
#include "engine/server/server_transaction.h"
#include "engine/storage/blob_engine.h"
#include "engine/storage/index_engine.h"
#include "engine/storage/named_streams.h"
#include "engine/storage/record_engine.h"
#include "platform/file.h"
#include "platform/string_list.h"
#include "platform/variant.h"

namespace kr {
namespace {

using namespace kr::test_local;

// Fields of the test table.
constexpr int32_t kId = 0, kK = 1, kV = 2, kRev = 3, kDoc = 4;

// Vetoes one action after it ran (or before, when asked), with a code of its own.
class VetoExtender : public TkrBaseEngineExtender {
  public:
    VetoExtender(TkrExtendableServerObject* aObject, TkrEngineAction aAction, bool aBefore)
        : TkrBaseEngineExtender(nullptr, aObject, krEngineActionBit(aAction)), fBefore(aBefore) {}
    uint32_t Notify(TkrEngineAction, bool aBefore, TkrNotifyArgs) override {
        return Armed && aBefore == fBefore ? DBIERR_NOTSUFFTABLERIGHTS : 0;
    }
    bool Armed = true;

  private:
    bool fBefore;
};

class ChangesFixture : public EngineFixture {
  protected:
    ChangesFixture() {
        Engine->SetDataRoots(Text(Dir.Path()));  // where sessions of other hosts may open it too
        Start();
        Session = OpenSession(u"");
        Db = OpenDatabase(Session);
        EXPECT_EQ(Db->TableBuild(false, u"T", {}, Dictionary(true).get(), tsPersistent, false), 0u);
        C = Open(Db);
    }
    ~ChangesFixture() override {
        for (TkrAbstractSession* session : Sessions) session->Free();
    }

    // ID auto-increment, K and V unique keys, a record revision and a BLOB.
    static std::unique_ptr<TkrDataDictionary> Dictionary(bool aSecondIndex) {
        auto dictionary = std::make_unique<TkrDataDictionary>();
        TkrFieldsDescriptor& fields = dictionary->FieldsDescriptor();
        fields.AddField(u"ID", u"", krtAutoInc, 0, 0, false);
        fields.AddField(u"K", u"", krtInt64, 0, 0, false);
        fields.AddField(u"V", u"", krtInt64, 0, 0, false);
        fields.AddField(u"Rev", u"", krtRecRev, 0, 0, false);
        fields.AddField(u"Doc", u"", krtBlob, 0, 0, false);
        auto addIndex = [&](std::u16string_view aName, std::u16string_view aField) {
            TkrIndexDescriptor& index = dictionary->IndicesDescriptor()->AddIndex(aName, 0, idNone, u"");
            static_cast<TkrCompKeyDescriptor&>(index.KeyDescriptor()).Add(aField);
        };
        addIndex(u"ByK", u"K");
        if (aSecondIndex) addIndex(u"ByV", u"V");
        return dictionary;
    }
    // A client of version 20000 or later gets the caching BLOB handler, an older one the pass-through one.
    TkrAbstractSession* OpenSession(std::u16string_view aFrom,
                                    int32_t aClientVersion = krEngineVersionNumber) {
        TkrAbstractSession* session = nullptr;
        EXPECT_EQ(Engine->SessionOpenEx(session, u"u", u"", aFrom, 5000, aClientVersion), 0u);
        Sessions.push_back(session);
        return session;
    }
    TkrServerDatabase* OpenDatabase(TkrAbstractSession* aSession) {
        TkrAbstractDatabase* database = nullptr;
        EXPECT_EQ(
            aSession->DatabaseOpen(database, u"Path", Text(Dir.Path()), nullptr, omReadWrite, smShared, 5000),
            0u);
        return static_cast<TkrServerDatabase*>(database);
    }
    TkrServerTableCursor* Open(TkrServerDatabase* aDb, std::u16string_view aTable = u"T",
                               uint32_t aTimeout = 5000) {
        TkrAbstractCursor* cursor = nullptr;
        EXPECT_EQ(aDb->CursorOpen(cursor, aTable, {}, omReadWrite, smShared, aTimeout, false), 0u);
        auto* table = dynamic_cast<TkrServerTableCursor*>(cursor);
        EXPECT_NE(table, nullptr);
        if (table != nullptr) {
            EXPECT_EQ(table->SwitchToIndex(u"ByK", 0, false), 0u);
        }
        return table;
    }
    TkrServerTransContext* Context() const { return static_cast<TkrServerTransContext*>(Db->TransContext()); }
    TkrFieldsDescriptor& Fields() const { return *C->Table()->FieldsDescriptor(); }

    // A record with K and V (null ID and revision, no BLOB).
    std::vector<uint8_t> Record(int64_t aK, int64_t aV) const {
        std::vector<uint8_t> record(static_cast<size_t>(Fields().RecordLength()) + 8);
        Fields().InitRecord(record.data());
        Fields().SetFieldByIndexAsVariant(record.data(), kK, os::Variant(aK));
        Fields().SetFieldByIndexAsVariant(record.data(), kV, os::Variant(aV));
        return record;
    }
    os::Variant Field(const std::vector<uint8_t>& aRecord, int32_t aField) const {
        return Fields().GetFieldByIndexAsVariant(aRecord.data(), aField);
    }
    uint32_t Insert(int64_t aK, int64_t aV, TkrServerTableCursor* aCursor = nullptr) {
        std::vector<uint8_t> record = Record(aK, aV);
        return (aCursor != nullptr ? aCursor : C)->RecordInsert(krltNoLock, record.data());
    }
    // Positions aCursor on the record with key K and reads it.
    uint32_t Find(TkrServerTableCursor* aCursor, int64_t aK, std::vector<uint8_t>& aRecord) {
        aRecord = Record(aK, 0);
        std::vector<uint8_t> key = Record(aK, 0);
        return aCursor->RecordGetForKey(1, 0, false, key.data(), aRecord.data(), true, true);
    }
    uint32_t RecordCount() {
        uint32_t count = 0;
        C->Table()->RecordEngine()->GetRecordCount(C->GetActiveTrans(), count);
        return count;
    }
    // Every index holds one key per record.
    void ExpectIndexesInStep(uint32_t aRecords) {
        ASSERT_EQ(RecordCount(), aRecords);
        TkrBaseIndicesEngine* indices = C->Table()->IndicesEngine();
        for (int32_t i = 0; i < indices->IndexCount(); ++i) {
            uint32_t keys = 0;
            indices->Indices(i).GetKeyCount(C->GetActiveTrans(), keys);
            EXPECT_EQ(keys, aRecords) << "index " << i;
        }
    }
    uint32_t AutoInc() {
        uint32_t value = 0;
        EXPECT_EQ(C->AutoIncGet(value), 0u);
        return value;
    }
    std::string ReadBlob(TkrServerTableCursor* aCursor, int64_t aBlobNr) {
        TkrMemoryStream stream;
        EXPECT_EQ(aCursor->BlobRead(kDoc, aBlobNr, 0, 0xFFFFFFFFu, stream, false), 0u);
        return std::string(static_cast<const char*>(stream.Memory()), static_cast<size_t>(stream.Size()));
    }
    int64_t CreateBlob(TkrServerTableCursor* aCursor, const std::string& aData) {
        int64_t blobNr = 0;
        EXPECT_EQ(aCursor->BlobCreate(kDoc, blobNr), 0u);
        EXPECT_EQ(aCursor->BlobWrite(kDoc, blobNr, 0, static_cast<uint32_t>(aData.size()), aData.data()), 0u);
        return blobNr;
    }

    std::vector<TkrAbstractSession*> Sessions;
    TkrAbstractSession* Session = nullptr;
    TkrServerDatabase* Db = nullptr;
    TkrServerTableCursor* C = nullptr;
};

TEST_F(ChangesFixture, AutoIncrementValuesAreDrawnForEmptyFieldsAndGivenOnesKept) {
    std::vector<uint8_t> record = Record(1, 1);
    ASSERT_EQ(C->RecordInsert(krltNoLock, record.data()), 0u);
    EXPECT_EQ(Field(record, kId).AsInt64(), 1);  // the caller's buffer receives the drawn value
    record = Record(2, 2);
    Fields().SetFieldByIndexAsVariant(record.data(), kId, os::Variant(int32_t{17}));
    ASSERT_EQ(C->RecordInsert(krltNoLock, record.data()), 0u);
    EXPECT_EQ(Field(record, kId).AsInt64(), 17);
    EXPECT_EQ(AutoInc(), 1u);  // a given value draws nothing
    record = Record(3, 3);
    Fields().SetFieldByIndexAsVariant(record.data(), kId, os::Variant(int32_t{0}));
    ASSERT_EQ(C->RecordInsert(krltNoLock, record.data()), 0u);
    EXPECT_EQ(Field(record, kId).AsInt64(), 2);

    // The counter can be set; the next value follows it. Without the option the field stays as given.
    ASSERT_EQ(C->AutoIncSet(100), 0u);
    ASSERT_EQ(Insert(4, 4), 0u);
    EXPECT_EQ(AutoInc(), 101u);
    ASSERT_EQ(C->OptionSet(u"INSERT_OPTIONS_SETAUTOINC", u"False"), 0u);
    record = Record(5, 5);
    ASSERT_EQ(C->RecordInsert(krltNoLock, record.data()), 0u);
    EXPECT_TRUE(Field(record, kId).IsNull());
    EXPECT_EQ(AutoInc(), 101u);
    // A record revision starts at 0.
    ASSERT_EQ(Find(C, 5, record), 0u);
    EXPECT_EQ(Field(record, kRev).AsInt64(), 0);
}

TEST_F(ChangesFixture, AutoIncSetNeedsAnAutoIncrementEngine) {
    auto dictionary = std::make_unique<TkrDataDictionary>();
    dictionary->FieldsDescriptor().AddField(u"K", u"", krtInt64, 0, 0, false);
    ASSERT_EQ(Db->TableBuild(false, u"Plain", {}, dictionary.get(), tsPersistent, false), 0u);
    TkrAbstractCursor* plain = nullptr;
    ASSERT_EQ(Db->CursorOpen(plain, u"Plain", {}, omReadWrite, smShared, 5000, false), 0u);
    EXPECT_EQ(plain->AutoIncSet(5), DBIERR_NOTSUPPORTED);
    EXPECT_NE(ThreadErrorText().find(u"AutoIncSet is only supported for tables with autoinc engines"),
              std::u16string::npos);
}

// The server's defaults fill empty fields and the validations refuse a record without a required field,
// each as the insert options say.
TEST_F(ChangesFixture, InsertOptionsApplyDefaultsAndValidations) {
    auto dictionary = std::make_unique<TkrDataDictionary>();
    dictionary->FieldsDescriptor().AddField(u"K", u"", krtInt64, 0, 0, true);
    TkrFieldDescriptor& v = dictionary->FieldsDescriptor().AddField(u"V", u"", krtInt64, 0, 0, false);
    auto& fallback = static_cast<TkrConstDefaultValueDescriptor&>(v.AddDefaultValue());
    fallback.SetAsVariant(os::Variant(int64_t{42}));
    fallback.SetApplyAt(krApplyAtBit(aaServer));
    ASSERT_EQ(Db->TableBuild(false, u"Def", {}, dictionary.get(), tsPersistent, false), 0u);
    TkrAbstractCursor* cursor = nullptr;
    ASSERT_EQ(Db->CursorOpen(cursor, u"Def", {}, omReadWrite, smShared, 5000, false), 0u);
    const TkrFieldsDescriptor& fields =
        *static_cast<TkrServerTableCursor*>(cursor)->Table()->FieldsDescriptor();
    std::vector<uint8_t> record(static_cast<size_t>(fields.RecordLength()) + 8);
    auto fresh = [&](bool aWithK) {
        fields.InitRecord(record.data());
        if (aWithK) fields.SetFieldByIndexAsVariant(record.data(), 0, os::Variant(int64_t{1}));
    };

    fresh(true);
    ASSERT_EQ(cursor->RecordInsert(krltNoLock, record.data()), 0u);
    EXPECT_EQ(fields.GetFieldByIndexAsVariant(record.data(), 1).AsInt64(), 42);
    fresh(false);
    EXPECT_EQ(cursor->RecordInsert(krltNoLock, record.data()), DBIERR_REQDERR);

    ASSERT_EQ(cursor->OptionSet(u"INSERT_OPTIONS_SETDEFAULT", u"False"), 0u);
    ASSERT_EQ(cursor->OptionSet(u"insert_options_validate", u"false"), 0u);
    fresh(false);
    ASSERT_EQ(cursor->RecordInsert(krltNoLock, record.data()), 0u);
    EXPECT_TRUE(fields.GetFieldByIndexAsVariant(record.data(), 1).IsNull());
    uint32_t count = 0;
    static_cast<TkrServerTableCursor*>(cursor)->Table()->RecordEngine()->GetRecordCount(nullptr, count);
    EXPECT_EQ(count, 2u);
}

// A key violation rolls back exactly the insert: inside a caller's transaction the record, its keys and
// the drawn value go, the caller's field is emptied and the transaction can still commit.
TEST_F(ChangesFixture, KeyViolationGivesTheValueBackWithoutHarmingTheCallersTransaction) {
    for (const bool inTransaction : {true, false}) {
        SCOPED_TRACE(inTransaction ? "in a transaction" : "outside a transaction");
        const int64_t base = inTransaction ? 0 : 100;
        ASSERT_EQ(Insert(base + 1, base + 1), 0u);
        if (inTransaction) {
            ASSERT_EQ(Context()->TransactionStart(false, false), 0u);
        }
        ASSERT_EQ(Insert(base + 2, base + 2), 0u);
        const uint32_t drawn = AutoInc();
        std::vector<uint8_t> current;
        ASSERT_EQ(Find(C, base + 2, current), 0u);

        std::vector<uint8_t> duplicate = Record(base + 1, base + 50);
        EXPECT_EQ(C->RecordInsert(krltNoLock, duplicate.data()), DBIERR_KEYVIOL);
        EXPECT_TRUE(Field(duplicate, kId).IsNull());
        EXPECT_EQ(AutoInc(), drawn);
        std::vector<uint8_t> again(current.size());
        ASSERT_EQ(C->RecordGet(krltNoLock, again.data()), 0u);  // the cursor stayed on its record
        EXPECT_EQ(Field(again, kK).AsInt64(), base + 2);
        EXPECT_EQ(Field(again, kV).AsInt64(), base + 2);
        std::vector<uint8_t> found;
        EXPECT_EQ(Find(C, base + 1, found), 0u);
        EXPECT_EQ(Field(found, kV).AsInt64(), base + 1);

        if (inTransaction) {
            EXPECT_EQ(Context()->TransactionCommit(), 0u);
        }
        ASSERT_EQ(Insert(base + 3, base + 3), 0u);
        EXPECT_EQ(AutoInc(), drawn + 1);
    }
    ExpectIndexesInStep(6);
}

// A change that fails after part of its work (one index took the key, the next refused it; an extender
// refused after the record was written or deleted) leaves no trace in any index, in or outside a
// transaction.
TEST_F(ChangesFixture, FailuresInTheMiddleLeaveRecordsAndIndexesInStep) {
    ASSERT_EQ(Insert(1, 1), 0u);
    ASSERT_EQ(Insert(2, 2), 0u);
    auto* modifyVeto = new VetoExtender(C, eaRecordModify, false);
    auto* deleteVeto = new VetoExtender(C, eaRecordDelete, false);
    for (const bool inTransaction : {false, true}) {
        SCOPED_TRACE(inTransaction ? "in a transaction" : "outside a transaction");
        if (inTransaction) {
            ASSERT_EQ(Context()->TransactionStart(false, false), 0u);
        }

        // K=3 goes into ByK, V=1 is refused by ByV: ByK must not keep 3.
        EXPECT_EQ(Insert(3, 1), DBIERR_KEYVIOL);
        std::vector<uint8_t> record;
        EXPECT_EQ(Find(C, 3, record), DBIERR_RECNOTFOUND);
        ExpectIndexesInStep(2);

        // Record 2 to K=5, V=1: the record and ByK must keep 2.
        modifyVeto->Armed = false;
        ASSERT_EQ(Find(C, 2, record), 0u);
        Fields().SetFieldByIndexAsVariant(record.data(), kK, os::Variant(int64_t{5}));
        Fields().SetFieldByIndexAsVariant(record.data(), kV, os::Variant(int64_t{1}));
        EXPECT_EQ(C->RecordModify(record.data(), true), DBIERR_KEYVIOL);
        EXPECT_EQ(Find(C, 5, record), DBIERR_RECNOTFOUND);
        ASSERT_EQ(Find(C, 2, record), 0u);
        EXPECT_EQ(Field(record, kV).AsInt64(), 2);

        // Refused after the record and its keys were changed or deleted.
        modifyVeto->Armed = true;
        Fields().SetFieldByIndexAsVariant(record.data(), kK, os::Variant(int64_t{7}));
        EXPECT_EQ(C->RecordModify(record.data(), true), DBIERR_NOTSUFFTABLERIGHTS);
        ASSERT_EQ(Find(C, 2, record), 0u);
        EXPECT_EQ(C->RecordDelete(nullptr), DBIERR_NOTSUFFTABLERIGHTS);
        EXPECT_EQ(Find(C, 2, record), 0u);
        EXPECT_EQ(Find(C, 7, record), DBIERR_RECNOTFOUND);
        ExpectIndexesInStep(2);

        if (inTransaction) {
            EXPECT_EQ(Context()->TransactionCommit(), 0u);
        }
    }
    // Nothing is locked any more: the record can be deleted once the extender lets it go.
    deleteVeto->Armed = false;
    std::vector<uint8_t> record;
    ASSERT_EQ(Find(C, 2, record), 0u);
    EXPECT_EQ(C->RecordDelete(nullptr), 0u);
    ExpectIndexesInStep(1);
    // The cursor stands where the record was.
    EXPECT_EQ(C->RecordGet(krltNoLock, record.data()), DBIERR_RECDELETED);
    EXPECT_EQ(C->RecordGetPrior(krltNoLock, record.data()), 0u);
    EXPECT_EQ(Field(record, kK).AsInt64(), 1);
}

// Inside a transaction whose earlier changes share blocks with the refused ones (the same index leaves,
// the same BLOB heap block), refusals of the request still leave the transaction whole: it commits what
// came before and nothing of the refused changes.
TEST_F(ChangesFixture, RefusedChangesInATransactionLeaveItAbleToCommit) {
    auto* insertVeto = new VetoExtender(C, eaRecordInsert, false);
    insertVeto->Armed = false;
    std::ofstream(Dir.Path() / "data.bin", std::ios::binary) << "filed";
    ASSERT_EQ(Context()->TransactionStart(false, false), 0u);
    const int64_t blobNr = CreateBlob(C, "abc");
    int64_t fileBlob = 0;
    ASSERT_EQ(C->BlobCreateFile(kDoc, u"data.bin", fileBlob), 0u);
    for (int64_t k = 1; k <= 50; ++k) ASSERT_EQ(Insert(k, k), 0u);

    EXPECT_EQ(Insert(51, 7), DBIERR_KEYVIOL);  // V=7 taken: refused before anything is written
    EXPECT_EQ(C->BlobWrite(kDoc, blobNr, 4, 3, "xyz"), DBIERR_INVALIDBLOBOFFSET);
    EXPECT_EQ(C->BlobWrite(kDoc, fileBlob, 0, 3, "xyz"), DBIERR_READONLYFLD);
    insertVeto->Armed = true;  // refused after the record and its keys went in
    EXPECT_EQ(Insert(52, 52), DBIERR_NOTSUFFTABLERIGHTS);
    insertVeto->Armed = false;
    ASSERT_EQ(C->BlobWrite(kDoc, blobNr, 3, 2, "de"), 0u);

    EXPECT_EQ(Context()->TransactionCommit(), 0u);
    ExpectIndexesInStep(50);
    std::vector<uint8_t> record;
    EXPECT_EQ(Find(C, 51, record), DBIERR_RECNOTFOUND);
    EXPECT_EQ(Find(C, 52, record), DBIERR_RECNOTFOUND);
    EXPECT_EQ(ReadBlob(C, blobNr), "abcde");
}

TEST_F(ChangesFixture, LockedChangesMustStayInTheCursorsView) {
    for (int64_t k : {1, 2, 3, 4}) ASSERT_EQ(Insert(k, k), 0u);
    std::vector<uint8_t> low = Record(1, 0), high = Record(3, 0);
    ASSERT_EQ(C->RangeSet(1, 0, false, low.data(), true, 1, 0, false, high.data(), true), 0u);

    // A locked insert outside the range writes nothing.
    std::vector<uint8_t> record = Record(9, 9);
    EXPECT_EQ(C->RecordInsert(krltWriteLock, record.data()), DBIERR_RECLOCKFAILED);
    EXPECT_NE(ThreadErrorText().find(u" Record outside current range. Record not inserted"),
              std::u16string::npos);
    EXPECT_TRUE(Field(record, kId).IsNull());
    ExpectIndexesInStep(4);
    // Inside the range the new record is locked to the cursor and current.
    record = Record(0, 10);
    ASSERT_EQ(C->RangeReset(), 0u);
    ASSERT_EQ(C->RecordInsert(krltWriteLock, record.data()), 0u);
    TkrLockPresent present = lpNotAtAll;
    ASSERT_EQ(C->RecordIsLocked(krltWriteLock, present), 0u);
    EXPECT_EQ(present, lpYesByUs);
    ASSERT_EQ(C->RecordLockRelease(true), 0u);
    ASSERT_EQ(C->RangeSet(1, 0, false, low.data(), true, 1, 0, false, high.data(), true), 0u);

    // Keeping the lock on a record that would leave the range is refused before anything changes.
    ASSERT_EQ(C->RecordGetNext(krltNoLock, record.data()), 0u);
    ASSERT_EQ(Field(record, kK).AsInt64(), 1);
    Fields().SetFieldByIndexAsVariant(record.data(), kK, os::Variant(int64_t{8}));
    EXPECT_EQ(C->RecordModify(record.data(), false), DBIERR_RECLOCKFAILED);
    std::vector<uint8_t> stored(record.size());
    ASSERT_EQ(C->RecordGet(krltNoLock, stored.data()), 0u);
    EXPECT_EQ(Field(stored, kK).AsInt64(), 1);
    // Releasing it, the change goes through and the cursor stands where the record was.
    EXPECT_EQ(C->RecordModify(record.data(), true), 0u);
    EXPECT_EQ(C->RecordGet(krltNoLock, stored.data()), DBIERR_RECDELETED);
    ASSERT_EQ(C->RecordGetNext(krltNoLock, stored.data()), 0u);
    EXPECT_EQ(Field(stored, kK).AsInt64(), 2);
    ASSERT_EQ(C->RecordLockRelease(true), 0u);
    EXPECT_EQ(C->Table()->Locks().RecordLockCount(), 0);
}

// A record locked by another session: a change waits for it until the deadline; locked by a cursor of the
// own session, the change is refused at once.
TEST_F(ChangesFixture, ChangesOfLockedRecordsWaitOrMeetTheirOwnSession) {
    ASSERT_EQ(Insert(1, 1), 0u);
    TkrServerTableCursor* changer = Open(Db, u"T", 300);
    TkrServerTableCursor* foreign = Open(OpenDatabase(OpenSession(u"")));
    TkrServerTableCursor* sibling = Open(Db);
    std::vector<uint8_t> record;
    for (const bool remove : {true, false}) {
        SCOPED_TRACE(remove ? "delete" : "modify");
        const auto change = [&] {
            return remove ? changer->RecordDelete(nullptr) : changer->RecordModify(record.data(), true);
        };
        ASSERT_EQ(Find(changer, 1, record), 0u);
        ASSERT_EQ(Find(foreign, 1, record), 0u);
        ASSERT_EQ(foreign->RecordGet(krltWriteLock, record.data()), 0u);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(change(), remove ? DBIERR_LOCKED : DBIERR_RECLOCKFAILED);
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
        ASSERT_EQ(foreign->RecordLockRelease(true), 0u);

        ASSERT_EQ(Find(sibling, 1, record), 0u);
        ASSERT_EQ(sibling->RecordGet(krltWriteLock, record.data()), 0u);
        EXPECT_EQ(change(), DBIERR_RECGROUPCONFLICT);
        ASSERT_EQ(sibling->RecordLockRelease(true), 0u);
    }
    ExpectIndexesInStep(1);
    EXPECT_EQ(C->Table()->Locks().RecordLockCount(), 0);
}

TEST_F(ChangesFixture, SecondModifyOfAReadRecordMeetsTheRecordRevision) {
    ASSERT_EQ(Insert(1, 1), 0u);
    TkrServerTableCursor* other = Open(Db);
    std::vector<uint8_t> mine, theirs;
    ASSERT_EQ(Find(C, 1, mine), 0u);
    ASSERT_EQ(Find(other, 1, theirs), 0u);
    Fields().SetFieldByIndexAsVariant(mine.data(), kV, os::Variant(int64_t{10}));
    ASSERT_EQ(C->RecordModify(mine.data(), true), 0u);
    EXPECT_EQ(Field(mine, kRev).AsInt64(), 1);
    Fields().SetFieldByIndexAsVariant(theirs.data(), kV, os::Variant(int64_t{20}));
    EXPECT_EQ(other->RecordModify(theirs.data(), true), DBIERR_OPTRECLOCKFAILED);
    std::vector<uint8_t> stored;
    ASSERT_EQ(Find(other, 1, stored), 0u);
    EXPECT_EQ(Field(stored, kV).AsInt64(), 10);
    // Read again, the change goes through.
    Fields().SetFieldByIndexAsVariant(stored.data(), kV, os::Variant(int64_t{20}));
    EXPECT_EQ(other->RecordModify(stored.data(), true), 0u);
}

// Two transactions read the table and then both change it: the second to ask for exclusive access is the
// deadlock's victim. Its transaction is rolled back to the level that read the table, and no further: the
// level below stays open for its owner. The victim's change is a record change (a level of its own) or a
// guarded change (the write guard's level).
class DeadlockFixture : public ChangesFixture, public ::testing::WithParamInterface<bool> {};

TEST_P(DeadlockFixture, TheDeadlockVictimKeepsItsOuterLevel) {
    const bool guarded = GetParam();
    ASSERT_EQ(Insert(1, 1), 0u);
    ASSERT_EQ(Insert(2, 2), 0u);
    TkrServerDatabase* otherDb = OpenDatabase(OpenSession(u""));
    TkrServerTableCursor* other = Open(otherDb);
    auto* otherContext = static_cast<TkrServerTransContext*>(otherDb->TransContext());
    std::vector<uint8_t> mine, theirs;
    ASSERT_EQ(Context()->TransactionStart(false, false), 0u);
    ASSERT_EQ(Find(C, 1, mine), 0u);
    ASSERT_EQ(otherContext->TransactionStart(false, false), 0u);
    ASSERT_EQ(otherContext->TransactionStart(false, false), 0u);
    ASSERT_EQ(Find(other, 2, theirs), 0u);

    uint32_t first = 1;
    std::thread waiter([&] {
        Fields().SetFieldByIndexAsVariant(mine.data(), kV, os::Variant(int64_t{10}));
        first = C->RecordModify(mine.data(), true);
    });
    TkrServerRootTable* root = C->Root();
    for (int i = 0; i < 500; ++i) {
        {
            std::lock_guard guard(root->srtTransLinksPadlock);
            if (root->srtTransLinksPendingUpgrade != nullptr) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (guarded) {
        TkrMemoryStream content;
        content.Write("x", 1);
        EXPECT_EQ(other->TableStreamWrite(u"Notes", content), DBIERR_DEADLOCK);
    } else {
        Fields().SetFieldByIndexAsVariant(theirs.data(), kV, os::Variant(int64_t{20}));
        EXPECT_EQ(other->RecordModify(theirs.data(), true), DBIERR_DEADLOCK);
    }
    int32_t level = -1;
    EXPECT_EQ(otherContext->TransactionGetLevel(level), 0u);
    EXPECT_EQ(level, 0);
    waiter.join();
    EXPECT_EQ(first, 0u);
    EXPECT_EQ(Context()->TransactionCommit(), 0u);
    EXPECT_EQ(otherContext->TransactionRollback(), 0u);
    std::vector<uint8_t> stored;
    ASSERT_EQ(Find(C, 1, stored), 0u);
    EXPECT_EQ(Field(stored, kV).AsInt64(), 10);
}

INSTANTIATE_TEST_SUITE_P(Changes, DeadlockFixture, ::testing::Bool(),
                         [](const auto& aInfo) { return aInfo.param ? "Guarded" : "RecordChange"; });

// A BLOB change waits for another session's table read lock to go and gives up at the deadline; a read
// lock of the own session refuses it at once.
TEST_F(ChangesFixture, BlobWritesRespectTableReadLocks) {
    TkrServerTableCursor* writer = Open(Db, u"T", 300);
    TkrServerTableCursor* reader = Open(OpenDatabase(OpenSession(u"")));
    ASSERT_EQ(reader->TableLockAcquire(krltReadLock), 0u);
    int64_t blobNr = 0;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(writer->BlobCreate(kDoc, blobNr), DBIERR_FILELOCKED);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
    ASSERT_EQ(reader->TableLockRelease(krltReadLock, true), 0u);

    TkrServerTableCursor* sameSession = Open(Db);
    ASSERT_EQ(sameSession->TableLockAcquire(krltReadLock), 0u);
    EXPECT_EQ(writer->BlobCreate(kDoc, blobNr), DBIERR_RECGROUPCONFLICT);
    ASSERT_EQ(sameSession->TableLockRelease(krltReadLock, true), 0u);
    ASSERT_EQ(writer->BlobCreate(kDoc, blobNr), 0u);
    EXPECT_NE(blobNr, 0);
}

// A BLOB change of a stored record (the caching handler keeps it aside) reaches the table with the record's
// modify; a deleted record takes its BLOBs along.
TEST_F(ChangesFixture, BlobChangesFollowTheirRecord) {
    const int64_t blobNr = CreateBlob(C, "hello");
    std::vector<uint8_t> record = Record(1, 1);
    Fields().SetRecordField(kDoc, record.data(), &blobNr);
    ASSERT_EQ(C->RecordInsert(krltNoLock, record.data()), 0u);
    TkrServerTableCursor* other = Open(Db);
    EXPECT_EQ(ReadBlob(other, blobNr), "hello");

    ASSERT_EQ(Find(C, 1, record), 0u);
    ASSERT_EQ(C->BlobWrite(kDoc, blobNr, 0, 5, "HOWDY"), 0u);
    EXPECT_EQ(ReadBlob(C, blobNr), "HOWDY");
    EXPECT_EQ(ReadBlob(other, blobNr), "hello");
    ASSERT_EQ(C->RecordModify(record.data(), true), 0u);
    EXPECT_EQ(ReadBlob(other, blobNr), "HOWDY");

    ASSERT_EQ(Find(C, 1, record), 0u);
    ASSERT_EQ(C->RecordDelete(nullptr), 0u);
    uint32_t length = 0;
    EXPECT_NE(other->BlobGetLength(kDoc, blobNr, length, false), 0u);
}

// Created with its bytes in one call, through the caching handler and the pass-through one: the BLOB reads
// back, is one the cursor created (freeing it deletes it), and follows its record to other cursors.
TEST_F(ChangesFixture, BlobsCreatedWithTheirBytesAreCreatedBlobs) {
    for (const uint32_t client : {20000u, 19999u}) {
        SCOPED_TRACE(client);
        TkrServerTableCursor* cursor = Open(OpenDatabase(OpenSession(u"", client)));
        for (const uint32_t size : {0u, 5u, 200u, 70000u}) {
            SCOPED_TRACE(size);
            std::string value(size, 0);
            for (uint32_t i = 0; i < size; ++i) value[i] = static_cast<char>('a' + i % 23);
            int64_t blobNr = 0;
            ASSERT_EQ(cursor->BlobCreateWithData(kDoc, size, value.data(), blobNr), 0u);
            EXPECT_NE(blobNr, 0);
            EXPECT_EQ(ReadBlob(cursor, blobNr), value);
            // The caching handler deletes every BLOB its cursor created, the pass-through one empty BLOBs.
            EXPECT_EQ(cursor->BlobFree(kDoc, blobNr),
                      client == 20000u || size == 0 ? DBIERR_BLOBMODIFIED : 0u);
        }
    }
    int64_t blobNr = 0;
    ASSERT_EQ(C->BlobCreateWithData(kDoc, 5, "hello", blobNr), 0u);
    std::vector<uint8_t> record = Record(1, 1);
    Fields().SetRecordField(kDoc, record.data(), &blobNr);
    ASSERT_EQ(C->RecordInsert(krltNoLock, record.data()), 0u);
    EXPECT_EQ(ReadBlob(Open(Db), blobNr), "hello");
}

TEST_F(ChangesFixture, ANewPasswordGuardsTheTable) {
    EXPECT_EQ(C->ChangePassword(u"Secret1"), DBIERR_NOTSUPPORTED);  // a table without encryption
    ASSERT_EQ(Db->TableBuild(false, u"Enc", u"Old1", Dictionary(false).get(), tsPersistent, false), 0u);
    TkrAbstractCursor* cursor = nullptr;
    ASSERT_EQ(Db->CursorOpen(cursor, u"Enc", u"Old1", omReadWrite, smShared, 5000, false), 0u);
    ASSERT_EQ(cursor->ChangePassword(u"New1"), 0u);
    Session->Free();
    Sessions.erase(Sessions.begin());
    ASSERT_EQ(Engine->seCloseInactiveTables(), 0u);
    TkrServerDatabase* db = OpenDatabase(OpenSession(u""));
    EXPECT_NE(db->CursorOpen(cursor, u"Enc", u"Old1", omReadWrite, smShared, 5000, false), 0u);
    EXPECT_EQ(db->CursorOpen(cursor, u"Enc", u"New1", omReadWrite, smShared, 5000, false), 0u);
}

TEST_F(ChangesFixture, WriteOnlyCursorsReadNoBlobsAndNoStreams) {
    const int64_t blobNr = CreateBlob(C, "secret");
    TkrMemoryStream content;
    content.Write("notes", 5);
    ASSERT_EQ(C->TableStreamWrite(u"Notes", content), 0u);

    C->SetWriteOnly(true);
    TkrMemoryStream stream;
    uint32_t length = 99;
    EXPECT_EQ(C->BlobRead(kDoc, blobNr, 0, 100, stream, false), DBIERR_NOTSUFFTABLERIGHTS);
    EXPECT_EQ(C->BlobGetLength(kDoc, blobNr, length, false), DBIERR_NOTSUFFTABLERIGHTS);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(C->TableStreamRead(u"Notes", stream), DBIERR_NOTSUFFTABLERIGHTS);
    EXPECT_EQ(stream.Size(), 0);
    // Writing stays possible.
    EXPECT_EQ(C->BlobWrite(kDoc, blobNr, 6, 1, "!"), 0u);
    C->SetWriteOnly(false);
    EXPECT_EQ(ReadBlob(C, blobNr), "secret!");
}

TEST_F(ChangesFixture, RequestsAreCheckedBeforeUse) {
    EXPECT_EQ(C->RecordInsert(krltNoLock, nullptr), DBIERR_INVALIDPARAM);
    ASSERT_EQ(Insert(1, 1), 0u);
    std::vector<uint8_t> record;
    ASSERT_EQ(Find(C, 1, record), 0u);
    EXPECT_EQ(C->RecordModify(nullptr, true), DBIERR_INVALIDPARAM);
    ExpectIndexesInStep(1);

    int64_t blobNr = CreateBlob(C, "abc");
    TkrMemoryStream stream;
    uint32_t length = 0;
    // Field numbers: out of range, or not a BLOB field.
    for (const int32_t field : {-2, 5, 99, kK}) {
        SCOPED_TRACE(field);
        int64_t created = 0;
        EXPECT_EQ(C->BlobCreate(field, created), DBIERR_INVALIDDESCNUM);
        EXPECT_EQ(C->BlobCreateWithData(field, 1, "x", created), DBIERR_INVALIDDESCNUM);
        EXPECT_EQ(C->BlobWrite(field, blobNr, 0, 1, "x"), DBIERR_INVALIDDESCNUM);
        EXPECT_EQ(C->BlobRead(field, blobNr, 0, 1, stream, false), DBIERR_INVALIDDESCNUM);
        EXPECT_EQ(C->BlobGetLength(field, blobNr, length, false), DBIERR_INVALIDDESCNUM);
    }
    // A write whose end is beyond any BLOB, or without its bytes.
    EXPECT_EQ(C->BlobWrite(kDoc, blobNr, 0xFFFFFFF0u, 0x20, "0123456789abcdef0123456789abcdef"),
              DBIERR_INVALIDPARAM);
    EXPECT_EQ(C->BlobWrite(kDoc, blobNr, 0, 4, nullptr), DBIERR_INVALIDPARAM);
    int64_t refused = 0;
    EXPECT_EQ(C->BlobCreateWithData(kDoc, 4, nullptr, refused), DBIERR_INVALIDPARAM);
    EXPECT_EQ(C->BlobWrite(kDoc, blobNr, 10, 1, "x"), DBIERR_INVALIDBLOBOFFSET);
    EXPECT_EQ(ReadBlob(C, blobNr), "abc");

    // Freeing an empty BLOB deletes it (in the engine, as the pass-through handler works): the caller is
    // told.
    TkrServerTableCursor* direct = Open(OpenDatabase(OpenSession(u"", 19999)));
    int64_t empty = 0;
    ASSERT_EQ(direct->BlobCreate(kDoc, empty), 0u);
    EXPECT_EQ(direct->BlobFree(kDoc, empty), DBIERR_BLOBMODIFIED);
    EXPECT_EQ(direct->BlobFree(kDoc, blobNr), 0u);
    EXPECT_EQ(ReadBlob(direct, blobNr), "abc");
    // A link needs a transaction.
    int64_t link = 0;
    EXPECT_EQ(C->sbcBlobCreateLink(kDoc, u"Other", 1, link), DBIERR_NOACTIVETRAN);
}

// A link reads the BLOB of the linked table through the handler; links to one table share one cursor of
// the database's link handler, links to another table get one of their own.
TEST_F(ChangesFixture, LinkedBlobsAreReadThroughTheHandler) {
    for (std::u16string_view name : {u"Other", u"Third"})
        ASSERT_EQ(Db->TableBuild(false, name, {}, Dictionary(true).get(), tsPersistent, false), 0u);
    const int64_t first = CreateBlob(Open(Db, u"Other"), "linked");
    const int64_t second = CreateBlob(Open(Db, u"Other"), "second");
    const int64_t third = CreateBlob(Open(Db, u"Third"), "third");
    ASSERT_EQ(Context()->TransactionStart(false, false), 0u);
    int64_t links[3] = {};
    ASSERT_EQ(C->sbcBlobCreateLink(kDoc, u"Other", first, links[0]), 0u);
    ASSERT_EQ(C->sbcBlobCreateLink(kDoc, u"Other", second, links[1]), 0u);
    EXPECT_EQ(ReadBlob(C, links[0]), "linked");
    EXPECT_EQ(ReadBlob(C, links[1]), "second");
    uint32_t length = 0;
    EXPECT_EQ(C->BlobGetLength(kDoc, links[0], length, false), 0u);
    EXPECT_EQ(length, 6u);
    EXPECT_EQ(Db->BlobLinkHandler()->CachedCursorCount(), 1);
    ASSERT_EQ(C->sbcBlobCreateLink(kDoc, u"Third", third, links[2]), 0u);
    EXPECT_EQ(ReadBlob(C, links[2]), "third");
    EXPECT_EQ(Db->BlobLinkHandler()->CachedCursorCount(), 2);
    EXPECT_EQ(Context()->TransactionCommit(), 0u);
}

// File BLOBs name files next to the table; sessions of other hosts may not create them.
TEST_F(ChangesFixture, FileBlobsOfRemoteSessionsAreRefused) {
    std::ofstream(Dir.Path() / "data.bin", std::ios::binary) << "filed";
    int64_t blobNr = 0;
    ASSERT_EQ(C->BlobCreateFile(kDoc, u"data.bin", blobNr), 0u);
    EXPECT_EQ(ReadBlob(C, blobNr), "filed");
    for (std::u16string_view from : {u"127.0.0.1:4000", u"[::1]:4000", u"direct"}) {
        TkrServerTableCursor* local = Open(OpenDatabase(OpenSession(from)));
        EXPECT_EQ(local->BlobCreateFile(kDoc, u"data.bin", blobNr), 0u);
    }
    // A host name is no address, whatever it starts with.
    for (std::u16string_view from :
         {u"10.1.2.3:4000", u"[2001:db8::1]:4000", u"client.example", u"127.evil.example", u"::1.example"}) {
        TkrServerTableCursor* remote = Open(OpenDatabase(OpenSession(from)));
        EXPECT_EQ(remote->BlobCreateFile(kDoc, u"data.bin", blobNr), DBIERR_NOTSUFFTABLERIGHTS);
    }
}

// A file BLOB copied within its folder names the same file; copied into another folder, where its name
// would stand for another file, it takes the file's content.
TEST_F(ChangesFixture, FileBlobCopiesKeepTheirFile) {
    std::ofstream(Dir.Path() / "data.bin", std::ios::binary) << "filed";
    int64_t fileBlob = 0;
    ASSERT_EQ(C->BlobCreateFile(kDoc, u"data.bin", fileBlob), 0u);
    TempFolder elsewhere;
    std::ofstream(elsewhere.Path() / "data.bin", std::ios::binary) << "other";
    TkrAbstractDatabase* database = nullptr;
    ASSERT_EQ(Session->DatabaseOpen(database, u"Path", Text(elsewhere.Path()), Db->TransContext(),
                                    omReadWrite, smShared, 5000),
              0u);
    auto* farDb = static_cast<TkrServerDatabase*>(database);
    ASSERT_EQ(farDb->TableBuild(false, u"T", {}, Dictionary(true).get(), tsPersistent, false), 0u);
    TkrServerTableCursor* near = Open(Db);
    TkrServerTableCursor* far = Open(farDb);

    ASSERT_EQ(Context()->TransactionStart(false, false), 0u);
    ASSERT_EQ(near->sbcBeginContentLock(true, false), 0u);
    ASSERT_EQ(far->sbcBeginContentLock(true, false), 0u);
    int64_t nearCopy = 0, farCopy = 0, partial = 0;
    ASSERT_EQ(near->sbcBlobCopyPrim(C, kDoc, fileBlob, kDoc, nearCopy, 0xFFFFFFFFu), 0u);
    ASSERT_EQ(far->sbcBlobCopyPrim(C, kDoc, fileBlob, kDoc, farCopy, 0xFFFFFFFFu), 0u);
    EXPECT_EQ(near->sbcBlobCopyPrim(C, kDoc, fileBlob, kDoc, partial, 2), DBIERR_READONLYFLD);
    ASSERT_EQ(Context()->TransactionCommit(), 0u);

    std::u16string name;
    EXPECT_TRUE(near->Table()->BlobEngine()->IsFileBlob(nullptr, nearCopy, name));
    EXPECT_FALSE(far->Table()->BlobEngine()->IsFileBlob(nullptr, farCopy, name));
    EXPECT_EQ(ReadBlob(far, farCopy), "filed");
    std::ofstream(Dir.Path() / "data.bin", std::ios::binary) << "FILED";
    EXPECT_EQ(ReadBlob(near, nearCopy), "FILED");
    EXPECT_EQ(ReadBlob(far, farCopy), "filed");
}

// A copied BLOB is a BLOB of its own: changing the source afterwards leaves the copy as it was.
TEST_F(ChangesFixture, BlobCopiesAreCopies) {
    std::string big(3 * 1048576 + 17, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 23);
    const int64_t small = CreateBlob(C, "hello");
    const int64_t large = CreateBlob(C, big);
    TkrServerTableCursor* target = Open(Db);
    // The copies work inside what their caller holds: a transaction and the target's exclusive lock.
    ASSERT_EQ(Context()->TransactionStart(false, false), 0u);
    ASSERT_EQ(target->sbcBeginContentLock(true, false), 0u);
    struct Case {
        int64_t Source;
        uint32_t Max;
        std::string Expected;
    };
    const Case cases[] = {{small, 0xFFFFFFFFu, "hello"},
                          {small, 3, "hel"},
                          {small, 0, ""},
                          {large, 0xFFFFFFFFu, big},
                          {large, 1048576 + 5, big.substr(0, 1048576 + 5)}};
    std::vector<int64_t> copies;
    for (const Case& c : cases) {
        int64_t copy = -1;
        ASSERT_EQ(target->sbcBlobCopyPrim(C, kDoc, c.Source, kDoc, copy, c.Max), 0u);
        EXPECT_NE(copy, c.Source);
        EXPECT_EQ(ReadBlob(target, copy), c.Expected) << c.Max;
        copies.push_back(copy);
    }
    // Overwriting copies the whole content and cuts what was longer.
    ASSERT_EQ(target->sbcBlobCopyContentPrim(C, kDoc, small, kDoc, copies[3]), 0u);
    EXPECT_EQ(ReadBlob(target, copies[3]), "hello");
    ASSERT_EQ(Context()->TransactionCommit(), 0u);

    ASSERT_EQ(C->BlobWrite(kDoc, small, 0, 5, "HELLO"), 0u);
    EXPECT_EQ(ReadBlob(target, copies[0]), "hello");
    // Outside a transaction a copy is a guarded change of its own.
    int64_t alone = 0;
    ASSERT_EQ(target->sbcBlobCopyPrim(C, kDoc, small, kDoc, alone, 0xFFFFFFFFu), 0u);
    EXPECT_EQ(ReadBlob(target, alone), "HELLO");
    ASSERT_EQ(target->sbcBlobCopyContentPrim(C, kDoc, large, kDoc, alone), 0u);
    EXPECT_EQ(ReadBlob(target, alone), big);
    // Only table cursors are sources; only BLOB fields are targets.
    int64_t copy = 0;
    EXPECT_EQ(target->sbcBlobCopyPrim(C, kDoc, small, kK, copy, 0xFFFFFFFFu), DBIERR_INVALIDDESCNUM);
    EXPECT_EQ(copy, 0);
}

TEST_F(ChangesFixture, TableStreamsKeepTheirNamesApartFromTheEnginesOwn) {
    TkrMemoryStream content;
    content.Write("notes", 5);
    ASSERT_EQ(C->TableStreamWrite(u"Notes", content), 0u);
    for (std::u16string_view name : {u"", u"$Mine", u" lead"}) {
        SCOPED_TRACE(std::string(name.begin(), name.end()));
        EXPECT_EQ(C->TableStreamWrite(name, content), DBIERR_INVALIDNAME);
        EXPECT_EQ(C->TableStreamDelete(name), DBIERR_INVALIDNAME);
    }
    TkrMemoryStream read;
    EXPECT_EQ(C->TableStreamRead(u"$TableName", read), DBIERR_INVALIDNAME);
    ASSERT_EQ(C->TableStreamRead(u"Notes", read), 0u);
    EXPECT_EQ(std::string(static_cast<const char*>(read.Memory()), 5), "notes");

    os::StringList list;
    ASSERT_EQ(C->TableStreamGetList(list), 0u);
    EXPECT_GE(list.IndexOf(u"Notes"), 0);
    EXPECT_LT(list.IndexOf(std::u16string(krTableNameStream)), 0);
    ASSERT_EQ(C->sbcTableStreamGetList(list, true), 0u);
    EXPECT_GE(list.IndexOf(std::u16string(krTableNameStream)), 0);

    ASSERT_EQ(C->TableStreamDelete(u"Notes"), 0u);
    EXPECT_EQ(C->TableStreamRead(u"Notes", read), DBIERR_OBJNOTFOUND);
}

// A result table's file holds its dictionary like any table's: listed, readable as the table describes
// itself, and its removal rolled back with the transaction that removed it.
TEST_F(ChangesFixture, AResultTableStoresItsDictionaryAsAStream) {
    auto* resultSet =
        dynamic_cast<TkrServerTableCursor*>(Db->sadCreateResultSet(Dictionary(false).get(), 5000));
    ASSERT_NE(resultSet, nullptr);
    const auto bytes = [](TkrMemoryStream& aStream) {
        return std::string(static_cast<const char*>(aStream.Memory()), static_cast<size_t>(aStream.Size()));
    };
    const auto hasDictionary = [&] {
        os::StringList list;
        EXPECT_EQ(resultSet->TableStreamGetList(list), 0u);
        return list.IndexOf(std::u16string(krDictionaryStreamName)) >= 0;
    };
    TkrMemoryStream expected;
    resultSet->Root()->Dictionary().WriteToStream(expected, krNewTableDictionaryVersion);
    TkrMemoryStream stored;
    ASSERT_EQ(resultSet->TableStreamRead(krDictionaryStreamName, stored), 0u);
    EXPECT_EQ(bytes(stored), bytes(expected));
    EXPECT_TRUE(hasDictionary());

    ASSERT_EQ(Context()->TransactionStart(false, false), 0u);
    ASSERT_EQ(resultSet->TableStreamDelete(krDictionaryStreamName), 0u);
    EXPECT_FALSE(hasDictionary());
    ASSERT_EQ(Context()->TransactionRollback(), 0u);
    EXPECT_TRUE(hasDictionary());
    TkrMemoryStream restored;
    ASSERT_EQ(resultSet->TableStreamRead(krDictionaryStreamName, restored), 0u);
    EXPECT_EQ(bytes(restored), bytes(expected));

    ASSERT_EQ(resultSet->TableStreamDelete(krDictionaryStreamName), 0u);
    EXPECT_FALSE(hasDictionary());
    TkrMemoryStream gone;
    EXPECT_EQ(resultSet->TableStreamRead(krDictionaryStreamName, gone), DBIERR_OBJNOTFOUND);
    resultSet->Free();
}

// The file answers for a result table's dictionary as if the build had written it, however the first
// touch of its streams sits in levels that commit or roll back, and whatever the table changed in memory
// before that touch.
TEST_F(ChangesFixture, AResultTablesDictionaryOutlivesTheLevelsOfItsFirstTouch) {
    enum class Step { Begin, Commit, Rollback, Delete, List, AddIndex, Rename };
    struct Case {
        const char* Name;
        std::vector<Step> Steps;
        bool DictionaryStays;
    };
    const Case cases[] = {
        {"delete rolled back", {Step::Begin, Step::Delete, Step::Rollback}, true},
        {"delete in a rolled-back level of a committed one",
         {Step::Begin, Step::List, Step::Begin, Step::Delete, Step::Rollback, Step::Commit},
         true},
        {"index in a committed level of a rolled-back one",
         {Step::Begin, Step::Begin, Step::AddIndex, Step::Commit, Step::Rollback},
         true},
        {"listed in a committed level, then deleted",
         {Step::Begin, Step::List, Step::Commit, Step::Delete},
         false},
        {"deleted in a committed level of a committed one",
         {Step::Begin, Step::Begin, Step::Delete, Step::Commit, Step::Commit},
         false},
        {"field renamed, then listed", {Step::Rename, Step::List}, true},
        {"field renamed in a rolled-back level, then listed",
         {Step::Begin, Step::Rename, Step::List, Step::Rollback, Step::List},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        auto* resultSet =
            dynamic_cast<TkrServerTableCursor*>(Db->sadCreateResultSet(Dictionary(false).get(), 5000));
        ASSERT_NE(resultSet, nullptr);
        TkrMemoryStream expected;
        resultSet->Root()->Dictionary().WriteToStream(expected, krNewTableDictionaryVersion);
        for (Step step : c.Steps) {
            switch (step) {
                case Step::Begin:
                    ASSERT_EQ(Context()->TransactionStart(false, false), 0u);
                    break;
                case Step::Commit:
                    ASSERT_EQ(Context()->TransactionCommit(), 0u);
                    break;
                case Step::Rollback:
                    ASSERT_EQ(Context()->TransactionRollback(), 0u);
                    break;
                case Step::Delete:
                    ASSERT_EQ(resultSet->TableStreamDelete(krDictionaryStreamName), 0u);
                    break;
                case Step::List: {
                    os::StringList list;
                    ASSERT_EQ(resultSet->TableStreamGetList(list), 0u);
                    EXPECT_GE(list.IndexOf(std::u16string(krDictionaryStreamName)), 0);
                    break;
                }
                case Step::AddIndex: {
                    const auto holder = Dictionary(false);
                    TkrIndexDescriptor& byV =
                        holder->IndicesDescriptor()->AddIndex(u"ByValue", 0, idAll, u"");
                    static_cast<TkrCompKeyDescriptor&>(byV.KeyDescriptor()).Add(u"V");
                    ASSERT_EQ(resultSet->stcAddIndex(byV, false), 0u);
                    break;
                }
                case Step::Rename:
                    ASSERT_EQ(resultSet->sbcRenameField(kK, u"Key"), 0u);
                    break;
            }
        }
        os::StringList list;
        ASSERT_EQ(resultSet->TableStreamGetList(list), 0u);
        EXPECT_EQ(list.IndexOf(std::u16string(krDictionaryStreamName)) >= 0, c.DictionaryStays);
        TkrMemoryStream stored;
        const uint32_t read = resultSet->TableStreamRead(krDictionaryStreamName, stored);
        if (c.DictionaryStays) {
            ASSERT_EQ(read, 0u);
            EXPECT_EQ(
                std::string(static_cast<const char*>(stored.Memory()), static_cast<size_t>(stored.Size())),
                std::string(static_cast<const char*>(expected.Memory()),
                            static_cast<size_t>(expected.Size())));
        } else {
            EXPECT_EQ(read, DBIERR_OBJNOTFOUND);
        }
        resultSet->Free();
    }
}

TEST_F(ChangesFixture, OnlyAResultSetsOnlyCursorRenamesItsFields) {
    EXPECT_EQ(C->sbcRenameField(kK, u"Key"), DBIERR_NOTSUPPORTED);
    auto* resultSet =
        dynamic_cast<TkrServerTableCursor*>(Db->sadCreateResultSet(Dictionary(false).get(), 5000));
    ASSERT_NE(resultSet, nullptr);
    EXPECT_EQ(resultSet->sbcRenameField(kK, u"Key"), 0u);
    EXPECT_EQ(resultSet->Table()->FieldsDescriptor()->GetFieldFromName(u"Key"), kK);
    EXPECT_EQ(resultSet->sbcRenameField(kV, u"ID"), DBIERR_NAMENOTUNIQUE);
    EXPECT_EQ(resultSet->sbcRenameField(99, u"X"), DBIERR_INVALIDDESCNUM);
    EXPECT_EQ(resultSet->sbcRenameField(-1, u"X"), DBIERR_INVALIDDESCNUM);
    resultSet->Free();
}

// A fail-safe commit is on the disk when it returns and is whole after a crash: an engine whose journal
// setting is empty still journals it, into the folder's journal log, whose one flush makes the commit
// durable (the table file is written, and flushed later by the log's checkpoint). A plain commit writes no
// journal and leaves the flush to the system.
std::atomic<int> gTableFlushes{0};
std::atomic<int> gJournalFlushes{0};
os::FileFault CountTableFlushes(os::FileOperation aOperation, const std::filesystem::path& aPath, int64_t,
                                size_t) {
    if (aOperation == os::FileOperation::Flush) {
        if (aPath.stem() == "T") ++gTableFlushes;
        if (aPath.extension() == ".n$2") ++gJournalFlushes;
    }
    return {};
}

TEST_F(ChangesFixture, FailSafeCommitsAreJournalledAndFlushedByDefault) {
    EXPECT_TRUE(Engine->JournalEngineClassSetting().empty());
    struct HookGuard {
        os::FileFaultHook Previous = os::SetFileFaultHook(&CountTableFlushes);
        ~HookGuard() { os::SetFileFaultHook(Previous); }
    } hook;
    int64_t key = 0;
    const auto flushesOfCommit = [&](bool aFailSafe) {
        gTableFlushes = 0;
        gJournalFlushes = 0;
        EXPECT_EQ(Context()->TransactionStart(aFailSafe, false), 0u);
        ++key;
        EXPECT_EQ(Insert(key, key), 0u);
        EXPECT_EQ(Context()->TransactionCommit(), 0u);
        return std::pair(gTableFlushes.load(), gJournalFlushes.load());
    };
    EXPECT_EQ(flushesOfCommit(false), std::pair(0, 0));
    // The first also creates the log (one flush of the file, one of the folder).
    const auto [table, journal] = flushesOfCommit(true);
    EXPECT_EQ(table, 0);
    EXPECT_GT(journal, 0);
    EXPECT_EQ(flushesOfCommit(true), std::pair(0, 1));
    // A plain commit then first makes the table durable and has the log release it, or a replay after a
    // crash would write older images over the plain commit's; the next one flushes nothing.
    EXPECT_EQ(flushesOfCommit(false), std::pair(1, 1));
    EXPECT_EQ(flushesOfCommit(false), std::pair(0, 0));
}

}  // namespace
}  // namespace kr
