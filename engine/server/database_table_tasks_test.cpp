// Tests of the database's table tasks: pack, backup, rebuild index, restructure, recover and verify
// checksum, run through the database's operations on real tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <set>

#include "engine/dictionary/mapper_descriptors.h"
#include "engine/server/bulk_test_support.h"
#include "engine/server/recover_task.h"
#include "engine/server/restructure_task.h"
#include "engine/server/simple_monitor.h"
#include "engine/storage/buffer_manager_file.h"
#include "platform/file.h"
#include "platform/string_list.h"

namespace kr {
namespace {

using namespace kr::test_bulk;
using Names = std::vector<std::u16string>;

// Each test follows one path: Fill builds a table, an operation of the database answers a task,
// Finish runs it to its end, and Tables and KeysOf then show which tables are left and which
// records they hold. Fill, KeysOf, ExpectBlobs and Finish close what they open, because a cursor
// left on a table makes a task's exclusive open fail.
class DatabaseTableTasksTest : public BulkFixture {
  protected:
    // The tables of the database's folder, sorted.
    static Names Tables(TkrServerDatabase* aDb) {
        os::StringList list;
        EXPECT_EQ(aDb->TableGetList(list), 0u);
        Names names;
        for (int i = 0; i < list.Count(); ++i) names.push_back(list[i]);
        // Sorting is by UTF-16 code unit, so expected lists must be written in that order: capital
        // letters come before the underscore, which puts T before _PACK.
        std::sort(names.begin(), names.end());
        return names;
    }
    // Builds aName with K = 0 .. aCount - 1 (named "r<K>"; with aBlobs every third with BlobOf(K)) and
    // closes it again.
    void Fill(std::u16string_view aName, int32_t aCount, const TableLayout& aLayout = {}, bool aBlobs = false,
              TkrServerDatabase* aDb = nullptr, TkrTableScope aScope = tsPersistent) {
        // A null aDb means the fixture's own Db. The ASSERT macros leave only this helper and not
        // the calling test, so after a failure here the test goes on with a table that was not
        // built or filled.
        auto dictionary = Dictionary(aLayout);
        ASSERT_EQ((aDb != nullptr ? aDb : Db)->TableBuild(false, aName, {}, dictionary.get(), aScope, false),
                  0u)
            << os::Utf16ToUtf8(LastMessage());
        TkrServerTableCursor* cursor = Open(aName, aDb);
        BatchWriter writer = Writer(cursor);
        for (int32_t k = 0; k < aCount; ++k) {
            std::vector<std::optional<Bytes>> blobs;
            // For other records the vector stays empty, which gives them no BLOB. With 90 records
            // K = 0, 3, ... 87 get one, 30 in all.
            if (aBlobs && k % 3 == 0) blobs.push_back(BlobOf(k));
            writer.Add(Record(cursor, k, u"r" + os::IntToStr(k)), blobs);
        }
        auto stream = writer.Stream();
        ASSERT_EQ(cursor->RecordInsertBatch(*stream), 0u) << os::Utf16ToUtf8(LastMessage());
        // The cursor is closed before the test starts a task, since restructure and pack are
        // refused while another cursor has the table open.
        ASSERT_EQ(cursor->Close(), 0u);
    }
    static Bytes BlobOf(int32_t aK) {
        // Length and content both depend on K, so a BLOB attached to the wrong record is noticed.
        // K = 3 gives 121 bytes beginning 3, 16, 29; the cast wraps each value at 256.
        Bytes bytes(static_cast<size_t>(100 + aK * 7));
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(aK + i * 13);
        return bytes;
    }
    // Every record of the table has the BLOB Fill gave it (nothing where it gave none).
    void ExpectBlobs(std::u16string_view aName) {
        TkrServerTableCursor* cursor = Open(aName);
        Bytes record(static_cast<size_t>(cursor->RecordLength()) + 8);
        ASSERT_EQ(cursor->SetToBegin(), 0u);
        int32_t seen = 0;
        while (cursor->RecordGetNext(krltNoLock, record.data()) == 0) {
            const int32_t k = KOf(record.data());
            bool isNull = true;
            int64_t blobNr = 0;
            // The record holds only the number of the BLOB; the content is read separately through
            // that number. The null flag must agree with the rule in Fill before the number is
            // used.
            cursor->Table()->FieldsDescriptor()->GetRecordField(kFieldB, record.data(), isNull, &blobNr);
            EXPECT_EQ(isNull, k % 3 != 0) << k;
            if (!isNull) {
                EXPECT_EQ(ReadBlob(cursor, blobNr), BlobOf(k)) << k;
            }
            ++seen;
        }
        // On a table without records the loop would check nothing and still pass, so at least one
        // record must have been seen.
        EXPECT_GT(seen, 0);
        ASSERT_EQ(cursor->Close(), 0u);
    }
    // The K values of the table in the order of index ByK (in storage order without indices), the cursor
    // closed again.
    std::vector<int32_t> KeysOf(std::u16string_view aName, TkrServerDatabase* aDb = nullptr) {
        TkrServerTableCursor* cursor = Open(aName, aDb);
        if (cursor == nullptr) return {};
        // A negative number means that the table has no index of this name, as in the copy a
        // backup makes. The cursor then stays in the order it was opened in.
        if (cursor->Table()->TableDescriptor()->GetIndexFromName(u"ByK") >= 0) {
            EXPECT_EQ(cursor->SwitchToIndex(u"ByK", 0, false), 0u);
        }
        std::vector<int32_t> keys = Keys(cursor);
        EXPECT_EQ(cursor->Close(), 0u);
        return keys;
    }
    // Runs the task an operation answered to its end and closes it.
    static TkrTaskStatus Finish(TkrAbstractTaskInfo* aTask) {
        EXPECT_NE(aTask, nullptr);
        // EXPECT_NE records a failure but does not return, so a null task has to be caught here
        // before it is waited for.
        if (aTask == nullptr) return {};
        // The status is taken by value before Close, so the caller can read its counters and error
        // code after the task has been closed.
        TkrTaskStatus status = WaitForTask(aTask);
        EXPECT_TRUE(status.tsFinished);
        EXPECT_EQ(aTask->Close(), 0u);
        return status;
    }
    static std::vector<int32_t> Range(int32_t aFrom, int32_t aTo) {
        std::vector<int32_t> keys;
        // The upper bound is left out: Range(0, 3) gives 0, 1, 2, and equal bounds give an empty
        // list. This matches the K values Fill writes for a count of aTo.
        for (int32_t k = aFrom; k < aTo; ++k) keys.push_back(k);
        return keys;
    }
    // A second folder of the test and a database of aSession on it.
    TkrServerDatabase* OpenOtherFolder(TkrAbstractSession* aSession) {
        // The session is a parameter because a backup accepts a target only when it belongs to the
        // session of the source; tests pass the same session or a new one to reach either result.
        TkrAbstractDatabase* database = nullptr;
        EXPECT_EQ(aSession->DatabaseOpen(database, u"Path", Text(Other.Path()), nullptr, omReadWrite,
                                         smShared, 5000),
                  0u);
        return static_cast<TkrServerDatabase*>(database);
    }
    // The layout of the test tables with one more field "Extra".
    static std::unique_ptr<TkrDataDictionary> WithExtraField(const TableLayout& aLayout = {}) {
        auto dictionary = Dictionary(aLayout);
        // Extra becomes the fourth field, number 3. The last argument leaves it optional, so rows
        // copied without a value for it are accepted; with true the copy fails with
        // DBIERR_REQDERR.
        dictionary->FieldsDescriptor().AddField(u"Extra", u"", krtInt32, 0, 0, false);
        return dictionary;
    }

    // This folder is separate from Dir, so a table of the same name can exist in both.
    TempFolder Other;
};

TEST_F(DatabaseTableTasksTest, PackWorksBesideATakenPackName) {
    Fill(u"T", 120);
    // Takes the first name the pack would use for its work table. The table is empty, so the
    // checks at the end also show that the pack wrote nothing into it and did not delete it.
    Build(u"_PACK");
    TkrAbstractTaskInfo* task = nullptr;
    ASSERT_EQ(Db->TablePack(u"T", {}, task), 0u) << os::Utf16ToUtf8(LastMessage());
    const TkrTaskStatus status = Finish(task);
    EXPECT_EQ(status.tsErrorCode, 0u) << os::Utf16ToUtf8(status.tsErrorMessage);
    EXPECT_EQ(status.tsTotalRecs, 120u);
    EXPECT_EQ(status.tsRecsWritten, 120u);
    EXPECT_EQ(status.tsPercentDone, 100u);
    // The work table went through "_PACK1" and took the name T; "_PACK" is untouched.
    EXPECT_EQ(Tables(Db), (Names{u"T", u"_PACK"}));
    EXPECT_EQ(KeysOf(u"T"), Range(0, 120));
    EXPECT_TRUE(KeysOf(u"_PACK").empty());
}

// A finished pack no longer holds its table, even while the client still holds the task.
TEST_F(DatabaseTableTasksTest, AFinishedPackHasReleasedItsTable) {
    Fill(u"T", 50);
    TkrAbstractTaskInfo* task = nullptr;
    ASSERT_EQ(Db->TablePack(u"T", {}, task), 0u) << os::Utf16ToUtf8(LastMessage());
    ASSERT_NE(task, nullptr);
    // Finish is not used here because it would close the task. The task must still be open when
    // TableEmpty runs, or the test would not show that the end of the work, and not Close,
    // releases the table.
    const TkrTaskStatus status = WaitForTask(task);
    EXPECT_TRUE(status.tsFinished);
    EXPECT_EQ(status.tsErrorCode, 0u);
    EXPECT_EQ(Db->TableEmpty(u"T", {}), 0u) << os::Utf16ToUtf8(LastMessage());
    EXPECT_EQ(task->Close(), 0u);
    EXPECT_TRUE(KeysOf(u"T").empty());
}

TEST_F(DatabaseTableTasksTest, RestructureKeepsEveryRowAndLeavesNoBackup) {
    Fill(u"T", 250);
    auto dictionary = WithExtraField();
    TkrAbstractTaskInfo* task = nullptr;
    // Without a mapper the fields that both layouts share keep their values: record 77 still has
    // the name r77, and Extra, which the source does not have, is null.
    ASSERT_EQ(Db->TableRestructure(u"T", {}, dictionary.get(), nullptr, false, task), 0u)
        << os::Utf16ToUtf8(LastMessage());
    const TkrTaskStatus status = Finish(task);
    EXPECT_EQ(status.tsErrorCode, 0u) << os::Utf16ToUtf8(status.tsErrorMessage);
    EXPECT_EQ(status.tsRecsRead, 250u);
    EXPECT_EQ(status.tsRecsWritten, 250u);
    EXPECT_EQ(Tables(Db), (Names{u"T"}));

    TkrServerTableCursor* cursor = Open(u"T");
    EXPECT_EQ(cursor->Table()->FieldsDescriptor()->FieldCount(), 4);
    ASSERT_EQ(cursor->SwitchToIndex(u"ByK", 0, false), 0u);
    EXPECT_EQ(Keys(cursor), Range(0, 250));
    Bytes record(static_cast<size_t>(cursor->RecordLength()) + 8);
    // The key comes from a record built with K = 77, and the search runs on ByK, the index the
    // cursor was switched to above.
    ASSERT_EQ(cursor->RecordGetForKey(1, 0, false, Record(cursor, 77).data(), record.data(), true, true), 0u);
    EXPECT_EQ(Field(cursor, record, kFieldName).AsString(), u"r77");
    EXPECT_TRUE(Field(cursor, record, 3).IsNull());
}

TEST_F(DatabaseTableTasksTest, AMapperDescriptorSaysWhereTheValuesGo) {
    Fill(u"T", 30);
    auto dictionary = WithExtraField();
    TkrDataDictionary old;
    ASSERT_EQ(Db->TableGetDictionary(u"T", {}, &old), 0u);
    TkrTableMapperDescriptor mapper;
    auto& fields = static_cast<TkrRecordMapperDescriptor&>(mapper.AddRecordMapper());
    fields.AddMapping(u"K", u"K", dlaFail);
    // One source field may feed several target fields, so the record with K = 12 also gets Extra =
    // 12. Once a mapper is given, only its mappings count, and Name stays null although both
    // layouts have it.
    fields.AddMapping(u"K", u"Extra", dlaFail);
    TkrAbstractTaskInfo* task = nullptr;
    ASSERT_EQ(Db->TableRestructure(u"T", {}, dictionary.get(), &mapper, false, task), 0u);
    EXPECT_EQ(Finish(task).tsErrorCode, 0u);
    TkrServerTableCursor* cursor = Open(u"T");
    ASSERT_EQ(cursor->SwitchToIndex(u"ByK", 0, false), 0u);
    Bytes record(static_cast<size_t>(cursor->RecordLength()) + 8);
    ASSERT_EQ(cursor->RecordGetForKey(1, 0, false, Record(cursor, 12).data(), record.data(), true, true), 0u);
    EXPECT_EQ(Field(cursor, record, 3).AsInt32(), 12);
    EXPECT_TRUE(Field(cursor, record, kFieldName).IsNull());  // not mapped
}

TEST_F(DatabaseTableTasksTest, ACancelledRestructureLeavesTheOriginalAndNoWorkTable) {
    Fill(u"T", 400);
    auto dictionary = WithExtraField();
    // Prepared, cancelled, then started: the copy stops at its first snapshot.
    TkrAbstractTaskInfo* task = nullptr;
    // The sd call only prepares: the task and its work table _REST exist, but the thread has not
    // been started. That gives the test a point at which to cancel before any record is copied,
    // without depending on timing.
    ASSERT_EQ(Db->sdTableRestructure(u"T", {}, dictionary.get(), nullptr, task), 0u);
    ASSERT_NE(task, nullptr);
    EXPECT_EQ(Tables(Db), (Names{u"T", u"_REST"}));
    ASSERT_EQ(task->Cancel(), 0u);
    // Finish waits for the task to end, so the thread must be started although the task is already
    // cancelled. The run notices the cancel, ends with DBIERR_UPDATEABORT and removes _REST.
    static_cast<TkrServerTaskInfo*>(task)->StartThread();
    const TkrTaskStatus status = Finish(task);
    EXPECT_EQ(status.tsErrorCode, DBIERR_UPDATEABORT);
    EXPECT_EQ(Tables(Db), (Names{u"T"}));
    TkrServerTableCursor* cursor = Open(u"T");
    EXPECT_EQ(cursor->Table()->FieldsDescriptor()->FieldCount(), 3);
    EXPECT_EQ(RecordCount(cursor), 400u);
}

TEST_F(DatabaseTableTasksTest, AFailedCopyDeletesTheWorkTable) {
    Fill(u"T", 40);
    // The new layout refuses the K values twice over: the unique index on Extra sees 40 equal values.
    auto dictionary = WithExtraField();
    // idNone makes the index unique. Nothing is mapped to Extra and no default is applied, so the
    // records all carry the same empty key and the copy ends with DBIERR_KEYVIOL.
    TkrIndexDescriptor& index = dictionary->IndicesDescriptor()->AddIndex(u"ByExtra", 0, idNone, u"");
    static_cast<TkrCompKeyDescriptor&>(index.KeyDescriptor()).Add(u"Extra");
    TkrTableMapperDescriptor mapper;
    auto& fields = static_cast<TkrRecordMapperDescriptor&>(mapper.AddRecordMapper());
    fields.AddMapping(u"K", u"K", dlaFail);
    fields.SetApplyDefaultForUnmapped(false);
    TkrAbstractTaskInfo* task = nullptr;
    ASSERT_EQ(Db->TableRestructure(u"T", {}, dictionary.get(), &mapper, false, task), 0u);
    EXPECT_EQ(Finish(task).tsErrorCode, DBIERR_KEYVIOL);
    EXPECT_EQ(Tables(Db), (Names{u"T"}));
    EXPECT_EQ(KeysOf(u"T"), Range(0, 40));
}

TEST_F(DatabaseTableTasksTest, AValidationFailureEndsTheRestructureWithItsCode) {
    Fill(u"T", 25);
    // "Extra" is required and nothing fills it.
    auto dictionary = Dictionary();
    dictionary->FieldsDescriptor().AddField(u"Extra", u"", krtInt32, 0, 0, true);
    TkrAbstractTaskInfo* task = nullptr;
    // The operation itself answers 0, because the layout is acceptable and the preparation
    // succeeds. The required field is only found empty while records are copied, so the error has
    // to be read from the task's status.
    ASSERT_EQ(Db->TableRestructure(u"T", {}, dictionary.get(), nullptr, false, task), 0u);
    EXPECT_EQ(Finish(task).tsErrorCode, DBIERR_REQDERR);
    EXPECT_EQ(Tables(Db), (Names{u"T"}));
    EXPECT_EQ(KeysOf(u"T"), Range(0, 25));
}

TEST_F(DatabaseTableTasksTest, APreparationThatFailsGivesNoTaskAndNoWorkTable) {
    Fill(u"T", 5);
    TkrServerTableCursor* holder = Open(u"T");  // shared: the task's exclusive open is refused
    auto dictionary = WithExtraField();
    // The pointer starts with a value that is not null, so the null check below proves that the
    // failing operation cleared it. It must not be dereferenced or closed.
    TkrAbstractTaskInfo* task = reinterpret_cast<TkrAbstractTaskInfo*>(1);
    EXPECT_NE(Db->TableRestructure(u"T", {}, dictionary.get(), nullptr, false, task), 0u);
    EXPECT_EQ(task, nullptr);
    EXPECT_NE(Db->TablePack(u"T", {}, task), 0u);
    EXPECT_EQ(task, nullptr);
    EXPECT_EQ(Tables(Db), (Names{u"T"}));
    // The holder is closed first, so that the calls below are refused for the reason under test
    // and not because the table is in use.
    ASSERT_EQ(holder->Close(), 0u);

    // Checks made up front.
    EXPECT_EQ(Db->TableRecover(u"T:Child", {}, task), DBIERR_INVALIDTABLENAME);
    // The two levels check the name separately and answer different codes for the same table name.
    EXPECT_EQ(Db->sdTableRecover(u"T:Child", {}, task), DBIERR_INVALIDPARAM);
    // An index is given either by name with -1 as the number, or by number with an empty name.
    // Both ways must end in the same error when no such index exists.
    EXPECT_EQ(Db->TableRebuildIndex(u"T", {}, u"NoSuchIndex", -1, task), DBIERR_NOSUCHINDEX);
    EXPECT_EQ(Db->TableRebuildIndex(u"T", {}, {}, 9, task), DBIERR_NOSUCHINDEX);
    EXPECT_EQ(Db->TableVerifyChecksum(u"T", {}, false, false, task), DBIERR_NOTSUPPORTED);
    EXPECT_EQ(ThreadErrorText(), u"Table T is not using an encryption engine that supports file checksums.");
    EXPECT_EQ(task, nullptr);
    TkrAbstractDatabase* readOnly = nullptr;
    // The second database is on the same folder and in the same session and differs in its open
    // mode, so the refusals below come from omReadOnly.
    ASSERT_EQ(Session->DatabaseOpen(readOnly, u"Path", Text(Dir.Path()), nullptr, omReadOnly, smShared, 5000),
              0u);
    EXPECT_EQ(readOnly->TablePack(u"T", {}, task), DBIERR_READONLYDB);
    EXPECT_EQ(readOnly->TableRecover(u"T", {}, task), DBIERR_READONLYDB);
    EXPECT_EQ(Tables(Db), (Names{u"T"}));
}

TEST_F(DatabaseTableTasksTest, RebuildIndexRunsAsATaskOfTheDatabase) {
    Fill(u"T", 60);
    TkrAbstractTaskInfo* task = nullptr;
    ASSERT_EQ(Db->TableRebuildIndex(u"T", {}, u"ByK", -1, task), 0u) << os::Utf16ToUtf8(LastMessage());
    const TkrTaskStatus status = Finish(task);
    EXPECT_EQ(status.tsErrorCode, 0u);
    // The rebuild counts one entry per record: 60 records, 60 written.
    EXPECT_EQ(status.tsRecsWritten, 60u);
    EXPECT_EQ(KeysOf(u"T"), Range(0, 60));
}

TEST_F(DatabaseTableTasksTest, AddAndDropIndexHoldTheTableAloneAndAskTheExtenders) {
    Fill(u"T", 40);
    // This dictionary exists to own the index descriptor. byName refers into it, so it must live
    // until the last call of TableAddIndex.
    TkrDataDictionary holder;
    holder.FieldsDescriptor().AddField(u"Name", u"", krtShortString, 20, 0, false);
    TkrIndexDescriptor& byName = holder.EnsureIndicesDescriptor().AddIndex(u"ByName", 0, idAll, u"");
    static_cast<TkrCompKeyDescriptor&>(byName.KeyDescriptor()).Add(u"Name");
    // Looks the index up through a cursor of its own and closes it at once, because a cursor left
    // open would make the next add or drop fail. The result is -1 when the index does not exist.
    auto indexOf = [&](std::u16string_view aName) {
        TkrServerTableCursor* cursor = Open(u"T");
        const int32_t number = cursor->Table()->TableDescriptor()->GetIndexFromName(aName);
        EXPECT_EQ(cursor->Close(), 0u);
        return number;
    };

    // Another cursor on the table: neither runs, nothing changes.
    TkrServerTableCursor* other = Open(u"T");
    EXPECT_NE(Db->TableAddIndex(u"T", {}, &byName, false), 0u);
    EXPECT_NE(Db->TableDropIndex(u"T", {}, u"ByK", -1), 0u);
    ASSERT_EQ(other->Close(), 0u);
    EXPECT_EQ(indexOf(u"ByName"), -1);
    EXPECT_GE(indexOf(u"ByK"), 0);

    EXPECT_EQ(Db->TableAddIndex(u"T", {}, nullptr, false), DBIERR_INVALIDPARAM);
    // The leading blank makes the name itself invalid, which is told apart from a well-formed name
    // that no index has, as in the next call.
    EXPECT_EQ(Db->TableDropIndex(u"T", {}, u" ByK", -1), DBIERR_INVALIDINDEXNAME);
    EXPECT_EQ(Db->TableDropIndex(u"T", {}, u"Nope", -1), DBIERR_NOSUCHINDEX);

    // The extenders are asked before, with the table's scope last, and told after.
    auto monitor = krNewComponent<TkrSimpleMonitor>();
    monitor->SetServerEngine(Engine.get());
    monitor->SetState(krsStarted);
    monitor->AttachTo = krAttachToBit(katDatabase);
    std::vector<std::pair<TkrEngineAction, bool>> seen;
    bool vetoDrop = true;
    // The callback runs before and after each action. Throwing in the call before stops the
    // action, and the code of the exception becomes the result of the operation.
    monitor->OnAction = [&](TkrSimpleMonitorExtender*, TkrEngineAction aAction, bool aBefore,
                            TkrNotifyArgs aArgs) {
        if (aAction != eaTableAddIndex && aAction != eaTableDropIndex) return;
        // Recorded before the veto is thrown, so a refused attempt also appears in the list.
        seen.emplace_back(aAction, aBefore);
        if (aBefore) {
            EXPECT_EQ(aArgs.size(), 4u);
            // The fourth argument is an untyped pointer to the scope. It is read only in the call
            // before the action, where the number of arguments has just been checked.
            const auto* scope = static_cast<TkrTableScope*>(std::get<void*>(aArgs[3]));
            EXPECT_EQ(*scope, tsPersistent);
        }
        if (aBefore && aAction == eaTableDropIndex && vetoDrop)
            throw EkrBaseException(DBIERR_NOTSUFFTABLERIGHTS);
    };
    // The actions run through a database opened after the monitor was started and AttachTo was
    // set, in a session of its own. The lookups through Db then show that the change reaches other
    // sessions.
    TkrServerDatabase* db = OpenDatabase(NewSession());
    ASSERT_EQ(db->TableAddIndex(u"T", {}, &byName, false), 0u) << os::Utf16ToUtf8(LastMessage());
    EXPECT_EQ(db->TableDropIndex(u"T", {}, u"ByName", -1), DBIERR_NOTSUFFTABLERIGHTS);
    const int32_t number = indexOf(u"ByName");
    ASSERT_GE(number, 0);
    {
        TkrServerTableCursor* cursor = Open(u"T");
        ASSERT_EQ(cursor->SwitchToIndex(u"ByName", 0, false), 0u);
        EXPECT_EQ(Keys(cursor).size(), 40u);  // the existing records have their keys
        ASSERT_EQ(cursor->Close(), 0u);
    }
    vetoDrop = false;
    // This time the index is given by its number, with an empty name. The number was looked up
    // after the refused drop, so it also proves that the veto left the index in place.
    ASSERT_EQ(db->TableDropIndex(u"T", {}, {}, number), 0u) << os::Utf16ToUtf8(LastMessage());
    EXPECT_EQ(indexOf(u"ByName"), -1);
    // Five calls: before and after for the add, one before for the vetoed drop, which has no call
    // after it, then before and after for the drop that was let through.
    EXPECT_EQ(seen, (std::vector<std::pair<TkrEngineAction, bool>>{{eaTableAddIndex, true},
                                                                   {eaTableAddIndex, false},
                                                                   {eaTableDropIndex, true},
                                                                   {eaTableDropIndex, true},
                                                                   {eaTableDropIndex, false}}));
    // The callback holds references to seen and vetoDrop, so the monitor is stopped while both
    // still exist.
    monitor->SetState(krsInactive);
    EXPECT_EQ(KeysOf(u"T"), Range(0, 40));
}

TEST_F(DatabaseTableTasksTest, BackupCopiesToAnotherFolderOfTheSameSessionOnly) {
    Fill(u"T", 80);
    TkrAbstractTaskInfo* task = nullptr;
    // A different database object on the same folder still counts as the same table, so the
    // comparison does not rest on the object passed in.
    EXPECT_EQ(Db->TableBackup(u"T", {}, OpenDatabase(Session), task), DBIERR_KR_SAMETABLE);  // 15489
    EXPECT_EQ(task, nullptr);
    EXPECT_EQ(Db->TableBackup(u"T", {}, OpenOtherFolder(NewSession()), task),
              DBIERR_NOTSAMESESSION);  // 10760
    EXPECT_EQ(task, nullptr);

    // The one combination that is accepted: another folder, opened by the session that also owns
    // the source.
    TkrServerDatabase* target = OpenOtherFolder(Session);
    ASSERT_EQ(Db->TableBackup(u"T", {}, target, task), 0u) << os::Utf16ToUtf8(LastMessage());
    const TkrTaskStatus status = Finish(task);
    EXPECT_EQ(status.tsErrorCode, 0u) << os::Utf16ToUtf8(status.tsErrorMessage);
    EXPECT_EQ(Tables(target), (Names{u"T"}));
    EXPECT_EQ(KeysOf(u"T", target), Range(0, 80));  // in storage order: the copy has no indices
    EXPECT_EQ(KeysOf(u"T"), Range(0, 80));
    // A second backup onto the existing table is refused.
    EXPECT_EQ(Db->TableBackup(u"T", {}, target, task), DBIERR_TABLEEXISTS);
}

TEST_F(DatabaseTableTasksTest, RecoverSalvagesEveryRecordOfAReadableTable) {
    Fill(u"Orders", 300);
    Fill(u"Orders_Failed", 7);  // kept: the salvage takes the next free name
    TkrAbstractTaskInfo* task = nullptr;
    ASSERT_EQ(Db->TableRecover(u"Orders", {}, task), 0u) << os::Utf16ToUtf8(LastMessage());
    const TkrTaskStatus status = Finish(task);
    EXPECT_EQ(status.tsErrorCode, 0u) << os::Utf16ToUtf8(status.tsErrorMessage);
    EXPECT_EQ(status.tsPercentDone, 100u);
    // A recover counts blocks of the file in these fields, not records, so they are compared with
    // each other and not with 300.
    EXPECT_EQ(status.tsRecsRead, status.tsTotalRecs);
    EXPECT_EQ(status.tsRecsWritten, status.tsTotalRecs);
    // Each salvage table gets its own free name: _Failed was taken and becomes _Failed1, while
    // _Recovered was free and has no number.
    EXPECT_EQ(Tables(Db), (Names{u"Orders", u"Orders_Failed", u"Orders_Failed1", u"Orders_Recovered"}));
    EXPECT_EQ(KeysOf(u"Orders_Recovered"), Range(0, 300));
    EXPECT_TRUE(KeysOf(u"Orders_Failed1").empty());
    EXPECT_EQ(KeysOf(u"Orders_Failed"), Range(0, 7));
    EXPECT_EQ(KeysOf(u"Orders"), Range(0, 300));
}

// A second recover leaves the first one's tables alone; a name as long as a table name may be gives
// work tables whose names are cut to that length, not names that cannot be opened.
TEST_F(DatabaseTableTasksTest, RecoverNeverReplacesATableAndKeepsItsNamesWithinTheLimit) {
    const std::u16string longName(krMaxIdentLength, u'L');
    Fill(u"Orders", 20);
    Fill(longName, 10);
    // Orders comes twice, so the second run finds both names of the first one taken and has to
    // number its own.
    for (const std::u16string& name : {std::u16string(u"Orders"), std::u16string(u"Orders"), longName}) {
        TkrAbstractTaskInfo* task = nullptr;
        ASSERT_EQ(Db->TableRecover(name, {}, task), 0u) << os::Utf16ToUtf8(LastMessage());
        EXPECT_EQ(Finish(task).tsErrorCode, 0u);
    }
    // Room is left for a number of three digits.
    const std::u16string failed = longName.substr(0, krMaxIdentLength - 10) + u"_Failed";
    const std::u16string recovered = longName.substr(0, krMaxIdentLength - 13) + u"_Recovered";
    // The order follows from L sorting before the underscore: the uncut name comes first, then the
    // _Failed name, which keeps three more letters L than the _Recovered one.
    EXPECT_EQ(Tables(Db), (Names{longName, failed, recovered, u"Orders", u"Orders_Failed", u"Orders_Failed1",
                                 u"Orders_Recovered", u"Orders_Recovered1"}));
    for (std::u16string_view name : {u"Orders_Recovered", u"Orders_Recovered1"})
        EXPECT_EQ(KeysOf(name), Range(0, 20)) << os::Utf16ToUtf8(name);
    EXPECT_EQ(KeysOf(recovered), Range(0, 10));
}

TEST_F(DatabaseTableTasksTest, RecoverSkipsAZeroedBlockAndKeepsTheRecordsAfterIt) {
    const TableLayout plain{true, false, false};
    Fill(u"T", 3000, plain);
    TkrServerTableCursor* cursor = Open(u"T");
    TkrBaseFile& file = *cursor->Root()->MainFile();
    // Both sizes are copied while the cursor is open, because the file object belongs to the open
    // table and must not be used after Close and Restart.
    const uint32_t blocks = file.PhysicalBlockCount();
    const uint32_t blockBytes = file.BlockBytes();
    ASSERT_EQ(cursor->Close(), 0u);
    Restart();
    // With more than six blocks, the middle one lies well behind the header and has blocks on both
    // sides, which the checks on K = 0 and K = 2999 need.
    ASSERT_GT(blocks, 6u);
    {
        // Opening with both in and out keeps the existing content; out alone would truncate the
        // file. The block around the stream closes it, so the zeros are written before the recover
        // opens the table.
        std::fstream out(Dir.Path() / "T.kr1", std::ios::in | std::ios::out | std::ios::binary);
        const std::vector<char> zeros(blockBytes, 0);
        // The cast comes before the multiplication, so the offset is computed in the wider type.
        // With 100 blocks of 4096 bytes, block 50 is overwritten, starting at byte 204800.
        out.seekp(static_cast<std::streamoff>(blocks / 2) * blockBytes);
        out.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
    }
    TkrAbstractTaskInfo* task = nullptr;
    ASSERT_EQ(Db->TableRecover(u"T", {}, task), 0u) << os::Utf16ToUtf8(LastMessage());
    const TkrTaskStatus status = Finish(task);
    EXPECT_EQ(status.tsErrorCode, 0u) << os::Utf16ToUtf8(status.tsErrorMessage);
    // The zeroed block is counted as read like the others, so the task went through the whole file
    // instead of stopping there.
    EXPECT_EQ(status.tsRecsRead, blocks);
    const std::vector<int32_t> recovered = KeysOf(u"T_Recovered");
    const std::set<int32_t> unique(recovered.begin(), recovered.end());
    // Equal sizes mean that no record was salvaged twice, since the set drops duplicates.
    EXPECT_EQ(unique.size(), recovered.size());
    // One block's records are gone; those before and after it are all there.
    ASSERT_LT(recovered.size(), 3000u);
    EXPECT_GT(recovered.size(), 2500u);
    std::vector<int32_t> lost;
    for (int32_t k = 0; k < 3000; ++k)
        if (unique.count(k) == 0) lost.push_back(k);
    ASSERT_FALSE(lost.empty());
    // The list is ascending, so it has no gaps exactly when its span equals its size: 1500 to 1599
    // spans 100 and must hold 100 values. A record lost elsewhere would widen the span.
    EXPECT_EQ(lost.back() - lost.front() + 1, static_cast<int32_t>(lost.size()));  // one run of records
    EXPECT_EQ(unique.count(0), 1u);
    EXPECT_EQ(unique.count(2999), 1u);
}

TEST_F(DatabaseTableTasksTest, ARecordTheTargetRefusesGoesToTheFailedTable) {
    // Duplicates in a table whose unique index lost them (written straight to the record engine).
    Fill(u"T", 20);
    TkrServerTableCursor* cursor = Open(u"T");
    TkrServerTransContext* context = cursor->TransContext();
    // The record engine is called directly and needs an open transaction and a lock on the table,
    // which the cursor's own insert is not there to provide. The commit has to come before Close,
    // or the two records would not be kept.
    ASSERT_EQ(context->stcTransactionStart(false, false, false, false, false), 0u);
    ASSERT_EQ(context->Transaction()->LockTable(cursor->Root(), true), 0u);
    for (int32_t k : {3, 4}) {
        Bytes record = Record(cursor, k, u"twin");
        int64_t refNr = 0;
        // Adds the record without touching the indices, so the unique ByK does not refuse it. The
        // table then stores 22 records, with K = 3 and K = 4 twice each.
        cursor->Table()->RecordEngine()->AddRecord(context->Transaction(), refNr, record.data());
    }
    ASSERT_EQ(context->stcTransactionCommit(), 0u);
    ASSERT_EQ(cursor->Close(), 0u);
    Restart();
    TkrAbstractTaskInfo* task = nullptr;
    ASSERT_EQ(Db->TableRecover(u"T", {}, task), 0u);
    // Refused records do not make the recover fail: they are set aside in T_Failed and the task
    // still ends with 0.
    EXPECT_EQ(Finish(task).tsErrorCode, 0u);
    EXPECT_EQ(KeysOf(u"T_Recovered"), Range(0, 20));
    std::vector<int32_t> failed = KeysOf(u"T_Failed");
    // Sorted so that the check does not depend on the order in which the records were refused.
    // Only K is compared, so either record of a pair may be the refused one.
    std::sort(failed.begin(), failed.end());
    EXPECT_EQ(failed, (std::vector<int32_t>{3, 4}));
}

TEST_F(DatabaseTableTasksTest, ACancelledRecoveryKeepsWhatItStored) {
    Fill(u"T", 50);
    Restart();
    TkrAbstractTaskInfo* task = nullptr;
    ASSERT_EQ(Db->sdTableRecover(u"T", {}, task), 0u);
    ASSERT_EQ(task->Cancel(), 0u);
    static_cast<TkrServerTaskInfo*>(task)->StartThread();
    const TkrTaskStatus status = Finish(task);
    EXPECT_EQ(status.tsErrorCode, DBIERR_UPDATEABORT);
    // Unlike a cancelled restructure, a cancelled recover leaves its two tables in place, so
    // records salvaged up to that point stay available.
    EXPECT_EQ(Tables(Db), (Names{u"T", u"T_Failed", u"T_Recovered"}));
    EXPECT_TRUE(KeysOf(u"T_Recovered").empty());  // stopped at the first block, the header
    EXPECT_EQ(KeysOf(u"T"), Range(0, 50));
}

TEST_F(DatabaseTableTasksTest, PackAndRecoverCarryTheBlobs) {
    Fill(u"T", 90, {}, true);
    TkrAbstractTaskInfo* task = nullptr;
    ASSERT_EQ(Db->TablePack(u"T", {}, task), 0u);
    EXPECT_EQ(Finish(task).tsErrorCode, 0u);
    ExpectBlobs(u"T");
    Restart();
    ASSERT_EQ(Db->TableRecover(u"T", {}, task), 0u);
    EXPECT_EQ(Finish(task).tsErrorCode, 0u);
    EXPECT_EQ(KeysOf(u"T_Recovered"), Range(0, 90));
    ExpectBlobs(u"T_Recovered");
    EXPECT_TRUE(KeysOf(u"T_Failed").empty());
}

TEST_F(DatabaseTableTasksTest, ATableInAnInMemoryFolderIsSwappedAndLeavesNoBackup) {
    TkrAbstractDatabase* memory = nullptr;
    ASSERT_EQ(Session->DatabaseOpen(memory, u"Path", u"#tasks", nullptr, omReadWrite, smShared, 5000), 0u);
    auto* db = static_cast<TkrServerDatabase*>(memory);
    // The scope goes through Fill to TableBuild, as this table is built with tsTempGlobal and not
    // with the default tsPersistent.
    Fill(u"<M>", 70, {}, false, db, tsTempGlobal);
    auto dictionary = WithExtraField();
    TkrAbstractTaskInfo* task = nullptr;
    ASSERT_EQ(db->TableRestructure(u"<M>", {}, dictionary.get(), nullptr, false, task), 0u)
        << os::Utf16ToUtf8(LastMessage());
    const TkrTaskStatus status = Finish(task);
    EXPECT_EQ(status.tsErrorCode, 0u) << os::Utf16ToUtf8(status.tsErrorMessage);
    EXPECT_EQ(Tables(db), (Names{u"<M>"}));
    TkrServerTableCursor* cursor = Open(u"<M>", db);
    EXPECT_EQ(cursor->Table()->FieldsDescriptor()->FieldCount(), 4);
    EXPECT_EQ(RecordCount(cursor), 70u);
}

// The work table refused the source's name: the source, which stepped aside first, is back under its
// name with its rows, in an in-memory folder as on disk, and neither the work table nor a backup stays.
TEST_F(DatabaseTableTasksTest, ASwapRefusedHalfwayLeavesTheTableWhole) {
    TkrAbstractDatabase* memory = nullptr;
    ASSERT_EQ(Session->DatabaseOpen(memory, u"Path", u"#swap", nullptr, omReadWrite, smShared, 5000), 0u);
    struct Case {
        TkrServerDatabase* Db;
        std::u16string Name;
        TkrTableScope Scope;
    };
    for (const Case& c : {Case{static_cast<TkrServerDatabase*>(memory), u"<M>", tsTempGlobal},
                          Case{Db, u"T", tsPersistent}}) {
        SCOPED_TRACE(os::Utf16ToUtf8(c.Name));
        Fill(c.Name, 40, {}, false, c.Db, c.Scope);
        // A new monitor is made for each case after Fill, so its callback sees only the renames of
        // the restructure.
        auto monitor = krNewComponent<TkrSimpleMonitor>();
        monitor->SetServerEngine(Engine.get());
        monitor->AttachTo = krAttachToBit(katDatabase);
        monitor->SetState(krsStarted);
        // The callback captures its own copy of the name and does not depend on the loop variable.
        const std::u16string source = c.Name;
        monitor->OnTableRename = [source](TkrSimpleMonitorExtender*, bool aBefore, const std::u16string& aOld,
                                          const std::u16string& aNew) {
            // Refuses only the step in which the work table takes the source's name. The source
            // stepping aside, and its return under its old name, have a different old name and
            // pass, so the failure falls exactly between the two renames.
            if (aBefore && aNew == source && aOld.starts_with(u"_REST"))
                throw EkrBaseException(DBIERR_NOTSUFFTABLERIGHTS);
        };
        auto dictionary = WithExtraField();
        TkrAbstractTaskInfo* task = nullptr;
        ASSERT_EQ(c.Db->TableRestructure(c.Name, {}, dictionary.get(), nullptr, false, task), 0u)
            << os::Utf16ToUtf8(LastMessage());
        const TkrTaskStatus status = Finish(task);
        // The swap belongs to the task's work, so the monitor must stay active until Finish has
        // returned.
        monitor->SetState(krsInactive);
        EXPECT_EQ(status.tsErrorCode, DBIERR_NOTSUFFTABLERIGHTS);
        EXPECT_EQ(Tables(c.Db), (Names{c.Name}));
        EXPECT_EQ(KeysOf(c.Name, c.Db), Range(0, 40));
    }
}

TEST_F(DatabaseTableTasksTest, AFailedRecoveryPreparationLeavesTheTableWhole) {
    Fill(u"T", 30);
    Restart();
    // The second salvage table is refused: the first one goes again, too.
    auto monitor = krNewComponent<TkrSimpleMonitor>();
    monitor->SetServerEngine(Engine.get());
    monitor->AttachTo = krAttachToBit(katDatabase);
    monitor->SetState(krsStarted);
    monitor->OnTableBuild = [](TkrSimpleMonitorExtender*, bool aBefore, bool, const std::u16string& aName,
                               TkrDataDictionary*) {
        // T_Recovered is built first and passes; the exception hits the second build. The final
        // check for T alone therefore proves that the preparation also removes a table it had
        // already made.
        if (aBefore && aName == u"T_Failed") throw EkrBaseException(DBIERR_NOTSUFFTABLERIGHTS);
    };
    TkrAbstractTaskInfo* task = nullptr;
    // The salvage tables are built before the operation returns, so the code comes from the call
    // itself and no task is handed out.
    EXPECT_EQ(Db->TableRecover(u"T", {}, task), DBIERR_NOTSUFFTABLERIGHTS);
    EXPECT_EQ(task, nullptr);
    monitor->SetState(krsInactive);
    EXPECT_EQ(Tables(Db), (Names{u"T"}));
    // The damaged table was opened without its indices for the recovery; the next cursor has them again.
    TkrServerTableCursor* cursor = Open(u"T");
    Bytes record = Record(cursor, 1000, u"new");
    // The insert goes through a normal cursor and has to maintain ByK. KeysOf reads through that
    // index, so K = 1000 appearing last, after 29, shows that the index is open and updated again.
    ASSERT_EQ(cursor->RecordInsert(krltNoLock, record.data()), 0u);
    ASSERT_EQ(cursor->Close(), 0u);
    std::vector<int32_t> expected = Range(0, 30);
    expected.push_back(1000);
    EXPECT_EQ(KeysOf(u"T"), expected);
}

// ---- A restructure with one of its I/O calls failing ----------------------------------------------------

struct RestructureFaults {
    static inline std::atomic<uint64_t> Calls{0};
    // The largest value is not reached by any run, so it turns the hook into a plain counter.
    static inline uint64_t FailAt = UINT64_MAX;  // the call that fails (1-based)
    static inline int Error = EIO;
    static inline bool Fired = false;
    static inline std::filesystem::path FiredPath;
    static inline os::FileOperation FiredOperation = os::FileOperation::Read;
    static os::FileFault On(os::FileOperation aOperation, const std::filesystem::path& aPath, int64_t,
                            size_t) {
        // The counter is raised before the comparison, so the first call is number 1. With FailAt
        // = 3, calls 1 and 2 pass, 3 fails and 4 onwards pass again: one fault per run.
        if (++Calls != FailAt) return {};
        Fired = true;
        FiredPath = aPath;
        FiredOperation = aOperation;
        return {Error};
    }
};

// Each I/O call of a restructure fails in turn (an I/O error, and a full device for writes). The task
// answers the failure; the table keeps its name, its records and the layout of before (of after only
// when the task succeeded), no work or backup table stays, and a failing call of the work table's files
// leaves the engine running.
TEST_F(DatabaseTableTasksTest, ARestructureFailingAtAnyIoCallLeavesTheTableAsItWas) {
    auto restructure = [&](uint64_t aFailAt, int aError) {
        RestructureFaults::Calls = 0;
        RestructureFaults::FailAt = aFailAt;
        RestructureFaults::Error = aError;
        RestructureFaults::Fired = false;
        auto dictionary = WithExtraField();
        TkrAbstractTaskInfo* task = nullptr;
        // The hook covers the operation and the task, because both do I/O: the preparation in the
        // call, the copy and the swap in the task. The earlier hook is put back before any check,
        // so the checks' own I/O is neither counted nor failed.
        const os::FileFaultHook previous = os::SetFileFaultHook(&RestructureFaults::On);
        uint32_t code = Db->TableRestructure(u"T", {}, dictionary.get(), nullptr, false, task);
        // A failure in the preparation is answered by the call and leaves no task to wait for; a
        // later one is found in the task's status. Either way the caller gets one code.
        if (code == 0) code = Finish(task).tsErrorCode;
        os::SetFileFaultHook(previous);
        return code;
    };
    Fill(u"T", 120);
    // A run without a fault counts the I/O calls of a complete restructure, which gives the loop
    // below its upper bound.
    ASSERT_EQ(restructure(UINT64_MAX, 0), 0u);
    const uint64_t calls = RestructureFaults::Calls;
    ASSERT_GT(calls, 10u);
    int failures = 0;
    for (uint64_t at = 1; at <= calls; ++at) {
        // Both errors are tried at each call, whatever its operation is.
        for (const int error : {EIO, ENOSPC}) {
            SCOPED_TRACE("I/O call " + std::to_string(at) + " of " + std::to_string(calls) + ", error " +
                         std::to_string(error));
            // An earlier round may have left the folder in another state. The table is then built
            // anew, so that one failed round does not make the following ones fail as well. The
            // fatal flag is cleared before the restart.
            if (Tables(Db) != Names{u"T"} || KeysOf(u"T").size() != 120) {
                krFatalException.store(false);
                Restart();
                for (const std::u16string& name : Tables(Db)) Db->TableDelete(name, {});
                Fill(u"T", 120);
            }
            TkrServerTableCursor* before = Open(u"T");
            const int32_t fieldsBefore = before->Table()->FieldsDescriptor()->FieldCount();
            ASSERT_EQ(before->Close(), 0u);
            const uint32_t code = restructure(at, error);
            // This run made fewer I/O calls than the counting run, so no fault occurred and there
            // is nothing to check.
            if (!RestructureFaults::Fired) continue;
            const bool workFile = RestructureFaults::FiredPath.filename().string().starts_with("_REST");
            // Adds one when the restructure failed. A fault outside the work table's files may
            // also be tolerated, with code 0 and the new layout in place.
            failures += code != 0;
            if (workFile) {
                EXPECT_NE(code, 0u) << RestructureFaults::FiredPath;
                EXPECT_FALSE(krFatalException.load()) << RestructureFaults::FiredPath;
            }
            // The flag is remembered before it is cleared, because it decides whether the engine
            // has to be restarted before the table can be examined.
            const bool suspended = krFatalException.load();
            krFatalException.store(false);
            if (suspended) Restart();
            EXPECT_EQ(Tables(Db), Names{u"T"}) << code << " " << RestructureFaults::FiredPath;
            TkrServerTableCursor* after = Open(u"T");
            if (after == nullptr) continue;
            const int32_t fields = after->Table()->FieldsDescriptor()->FieldCount();
            // From the three fields Fill gives the table, a failure must leave three and a success
            // four. A mixed state, such as an error code with the new layout, fails here.
            EXPECT_EQ(fields, code == 0 ? fieldsBefore + 1 : fieldsBefore) << code;
            EXPECT_EQ(RecordCount(after), 120u);
            EXPECT_EQ(after->Close(), 0u);
            if (fields != 3) {
                // Back to the first layout for the next call.
                for (const std::u16string& name : Tables(Db)) Db->TableDelete(name, {});
                Fill(u"T", 120);
            }
        }
    }
    // Without this check the test would also pass if no fault ever reached the result of a
    // restructure.
    EXPECT_GT(failures, 0);
}

}  // namespace
}  // namespace kr
