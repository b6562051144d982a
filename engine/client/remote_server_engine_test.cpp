/*
 * Exercises the remote engine against a local one in the same process: the fixture's loopback
 * transport carries each request across, so a test can look at the client object and at its server
 * counterpart. Counterparts are found by session id, or by session id plus object id, through
 * LookupByID. TakeSent hands over the message ids sent since it was last called, so tests call it
 * once to discard setup traffic and again to compare the exact requests of the step under test.
 * Logging in and ending a session go through the transport itself and do not show in that list.
 */
#include "engine/client/remote_server_engine.h"

#include <gtest/gtest.h>

#include "engine/client/client_test_support.h"
#include "engine/client/remote_cursor.h"
#include "engine/client/remote_database.h"
#include "platform/thread.h"

namespace kr {
namespace {

using test_client::RemoteFixture;

// The one message expected after opening is the option request that stores the client info; the
// login itself adds no id to the list.
TEST_F(RemoteFixture, SessionLogsInSetsClientInfoAndEndsTheServerSession) {
    TkrAbstractSession* session = OpenSession();
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(TakeSent(), (std::vector<TkrMsgID>{0x1F4}));
    // The server session holds the program's description.
    TkrAbstractSession* server = nullptr;
    ASSERT_EQ(TkrAbstractSession::LookupByID(session->RemoteID(), server), 0u);
    std::u16string info;
    EXPECT_EQ(server->OptionGet(u"_CurrentClientInfo", info), 0u);
    EXPECT_NE(info.find(u";Size:"), std::u16string::npos);
    EXPECT_NE(info.find(u";Date:"), std::u16string::npos);
    // Building the text a second time gives the same result because it describes the running
    // program's file, whose path, size and date stay the same during the test.
    EXPECT_EQ(info, krRemoteClientInfo());
    std::u16string value;
    EXPECT_EQ(session->OptionGet(u"_CurrentClientInfo", value), 0u);
    EXPECT_EQ(value, info);
    // The id is copied while the session still exists, because Free destroys the object and both
    // checks below need it.
    const TkrSessionID id = session->RemoteID();
    session->Free();
    EXPECT_EQ(Client->Terminated, (std::vector<TkrSessionID>{id}));
    EXPECT_NE(TkrAbstractSession::LookupByID(id, server), 0u);
}

TEST_F(RemoteFixture, DatabaseOpenGivesTheDatabaseItsServerContext) {
    TkrAbstractSession* session = OpenSession();
    TkrAbstractDatabase* database = OpenDatabase(session);
    ASSERT_NE(database, nullptr);
    ASSERT_NE(database->TransContext(), nullptr);
    // A non-zero remote id shows that the context has an object on the server and is not just a
    // client-side placeholder.
    EXPECT_NE(database->TransContext()->RemoteID(), 0u);
    int32_t level = 0;
    // Level 0 is the outermost transaction, so the level alone cannot tell "none" from "first";
    // the result code does that.
    EXPECT_EQ(database->TransactionGetLevel(level), DBIERR_NOACTIVETRAN);
    EXPECT_EQ(database->TransactionStart(false, false), 0u);
    EXPECT_EQ(database->TransactionGetLevel(level), 0u);
    EXPECT_EQ(level, 0);
    EXPECT_EQ(database->TransactionRollback(), 0u);
    std::u16string path;
    EXPECT_EQ(database->GetPath(path), 0u);
    EXPECT_FALSE(path.empty());
    session->Free();
}

}  // namespace
}  // namespace kr

namespace kr {
namespace {

// The aliases of aList, freed.
std::vector<std::u16string> TakeAliases(TkrList& aList) {
    std::vector<std::u16string> names;
    for (int32_t i = 0; i < aList.Count(); ++i) {
        // The list holds plain pointers that its receiver owns, so each descriptor is freed at the
        // end of its loop pass, after its texts are copied.
        std::unique_ptr<TkrAliasDescriptor> item(static_cast<TkrAliasDescriptor*>(aList.Items(i)));
        names.push_back(item->adAlias + u"=" + item->adPath);
    }
    // The pointers left in the list are dangling by now; clearing them lets the caller pass the
    // same list to the next request.
    aList.Clear();
    return names;
}

TEST_F(RemoteFixture, AliasCachesAnswerFromMemoryUntilAnySessionChangesAnAlias) {
    Remote->SetCacheAliases(true);
    TkrAbstractSession* first = OpenSession();
    TkrAbstractSession* second = OpenSession();
    const std::u16string path = test_local::Text(Dir.Path());
    ASSERT_EQ(first->AliasAdd(u"Data", path, false), 0u);
    TakeSent();
    TkrList list;
    ASSERT_EQ(first->AliasGetList(list), 0u);
    const std::vector<std::u16string> aliases = TakeAliases(list);
    ASSERT_EQ(first->AliasGetList(list), 0u);
    EXPECT_EQ(TakeAliases(list), aliases);
    std::u16string found;
    EXPECT_EQ(first->AliasGetPath(u"Data", found), 0u);
    EXPECT_EQ(found, path);
    // A name missing from a valid cache is an answer in itself, so the unknown alias costs no
    // request either.
    EXPECT_EQ(first->AliasGetPath(u"Unknown", found), DBIERR_UNKNOWNDB);
    EXPECT_EQ(TakeSent(), (std::vector<TkrMsgID>{0x104})) << "one list request, the rest from memory";
    // Each session keeps its own cache.
    ASSERT_EQ(second->AliasGetList(list), 0u);
    // The cache filled by the first session does not serve the second, which sends its own 0x104;
    // this repeated call is then answered from memory, giving one message for two calls.
    ASSERT_EQ(second->AliasGetList(list), 0u);
    TakeAliases(list);
    EXPECT_EQ(TakeSent(), (std::vector<TkrMsgID>{0x104}));
    // A change in one session makes every session ask again.
    ASSERT_EQ(second->AliasDelete(u"Data"), 0u);
    // The delete went through the other session, yet this one must ask again: 0x107 is the delete
    // and 0x104 the renewed list request.
    ASSERT_EQ(first->AliasGetList(list), 0u);
    EXPECT_EQ(TakeAliases(list).size(), aliases.size() - 1);
    EXPECT_EQ(TakeSent(), (std::vector<TkrMsgID>{0x107, 0x104}));
    // Without caching, paths come from the server.
    Remote->SetCacheAliases(false);
    EXPECT_EQ(first->AliasGetPath(u"Data", found), DBIERR_UNKNOWNDB);
    EXPECT_EQ(first->AliasGetPath(u"", found), DBIERR_UNKNOWNDB);
    // Two lookups but one message: "Data" goes to the server, while the empty alias is refused on
    // the client.
    EXPECT_EQ(TakeSent(), (std::vector<TkrMsgID>{0x109}));
    first->Free();
    second->Free();
}

// Everything from the first refused open down to the two SetTimeout calls must leave the sent list
// empty. The setup gives each session its own database and cursor, and the transaction context
// belongs to the second session, so each mismatch can be provoked separately.
TEST_F(RemoteFixture, ChecksThatAnswerBeforeAnythingIsSent) {
    TkrAbstractSession* first = OpenSession();
    TkrAbstractSession* second = OpenSession();
    TkrAbstractTransContext* context = nullptr;
    ASSERT_EQ(second->TransContextCreate(context, 1000), 0u);
    TkrAbstractDatabase* db = OpenDatabase(first);
    TkrAbstractDatabase* other = OpenDatabase(second);
    TkrAbstractCursor* cursor = OpenTable(db, 1, 2);
    TkrAbstractCursor* foreign = nullptr;
    ASSERT_EQ(other->CursorOpen(foreign, u"T", u"", omReadWrite, smShared, 1000, false), 0u);
    TakeSent();
    TkrAbstractDatabase* refused = nullptr;
    EXPECT_EQ(first->DatabaseOpen(refused, u"Path", test_local::Text(Dir.Path()), context, omReadWrite,
                                  smShared, 1000),
              DBIERR_NOTSAMESESSION);
    EXPECT_EQ(first->DatabaseOpen(refused, u"Name", u"", nullptr, omReadWrite, smShared, 1000),
              DBIERR_UNKNOWNDB);
    EXPECT_EQ(cursor->SetToCursor(foreign), DBIERR_DIFFERENTTABLES);
    // Setting a cursor to itself succeeds at once, with nothing to ask the server.
    EXPECT_EQ(cursor->SetToCursor(cursor), 0u);
    EXPECT_EQ(cursor->SwitchToIndex(u" ByK", -1, false), DBIERR_INVALIDINDEXNAME);
    // Copies go only to a cursor of the same session, never as BLOB links; BLOBs cannot say whether they
    // changed.
    EXPECT_EQ(cursor->CopyRecords(foreign, krbcmCopyFull, 0), DBIERR_NOTSAMESESSION);
    EXPECT_EQ(cursor->CopyRecordsEx(foreign, krbcmCopyFull, 0, true), DBIERR_NOTSAMESESSION);
    TkrAbstractSession* local = nullptr;
    // This session comes from the local engine, so its database and cursor are not remote objects
    // at all, unlike those of the second session.
    ASSERT_EQ(Engine->SessionOpen(local, u"user", u"", u"", 1000), 0u);
    TkrAbstractDatabase* localDb = nullptr;
    ASSERT_EQ(local->DatabaseOpen(localDb, u"Path", test_local::Text(Dir.Path()), nullptr, omReadWrite,
                                  smShared, 1000),
              0u);
    TkrAbstractCursor* localCursor = nullptr;
    ASSERT_EQ(localDb->CursorOpen(localCursor, u"T", u"", omReadWrite, smShared, 1000, false), 0u);
    EXPECT_EQ(cursor->CopyRecords(localCursor, krbcmCopyFull, 0), DBIERR_NOTSAMESESSION);
    // Source and target are the same cursor, so the session check passes and the link mode alone
    // causes the refusal.
    EXPECT_EQ(cursor->CopyRecords(cursor, krbcmCreateLink, 0), DBIERR_INVALIDPARAM);
    bool modified = false;
    EXPECT_EQ(cursor->BlobModified(1, 0, modified), DBIERR_NOTSUPPORTED);
    // A backup goes only into a remote database of the same session; a table without a name does not exist.
    TkrAbstractTaskInfo* task = nullptr;
    // The two refusals differ: a remote database of another session is the wrong session, while a
    // local database is an invalid parameter.
    EXPECT_EQ(db->TableBackup(u"T", u"", other, task), DBIERR_NOTSAMESESSION);
    EXPECT_EQ(db->TableBackup(u"T", u"", localDb, task), DBIERR_INVALIDPARAM);
    // Starts as true so that the check below proves the call really wrote false.
    bool exists = true;
    EXPECT_EQ(db->TableExists(u"", u"", exists, false), 0u);
    EXPECT_FALSE(exists);
    // Assigning the current value must send nothing; only a changed timeout becomes a request.
    cursor->SetTimeout(cursor->Timeout());
    first->SetTimeout(first->Timeout());
    EXPECT_EQ(TakeSent(), std::vector<TkrMsgID>{});
    // A new timeout reaches the server object.
    cursor->SetTimeout(4321);
    EXPECT_EQ(TakeSent(), (std::vector<TkrMsgID>{0x3F0}));
    TkrAbstractCursor* server = nullptr;
    ASSERT_EQ(TkrAbstractServerObject::LookupByID(first->RemoteID(), cursor->RemoteID(), server), 0u);
    EXPECT_EQ(server->Timeout(), 4321u);
    // A server before version 30900 cannot verify checksums.
    Client->ServerVersion = 30800;
    // A session receives the server version when it is constructed, so the lower number has to be
    // in place before this open. With 30800 against the required 30900 the checksum call is
    // refused on the client.
    TkrAbstractSession* older = OpenSession();
    TkrAbstractDatabase* olderDb = OpenDatabase(older);
    TakeSent();
    EXPECT_EQ(olderDb->TableVerifyChecksum(u"T", u"", false, false, task), DBIERR_SERVERVERSION);
    EXPECT_EQ(task, nullptr);
    EXPECT_EQ(TakeSent(), std::vector<TkrMsgID>{});
    uint32_t code = 0;
    std::u16string text;
    // The caller gets only a result code; the readable text is fetched from the last exception
    // converted to a code. It shows the required 30900 as 3.09.00.
    EkrBaseException::GetLastConvertedException(code, text);
    EXPECT_EQ(code, DBIERR_SERVERVERSION);
    EXPECT_TRUE(text.ends_with(u"\nMinimum required Version: 3.09.00")) << os::Utf16ToUtf8(text);
    Client->ServerVersion = 0;
    older->Free();
    first->Free();
    second->Free();
    local->Free();
}

// Compares the two ways a server object ends: freeing a cursor sends its own close message, while
// freeing the session ends whatever is still open through a single termination.
TEST_F(RemoteFixture, ObjectsCloseTheirServerObjectsAndASessionsEndClosesAll) {
    TkrAbstractSession* session = OpenSession();
    TkrAbstractDatabase* db = OpenDatabase(session);
    TkrAbstractCursor* cursor = OpenTable(db, 1, 2);
    TkrAbstractCursor* server = nullptr;
    const TkrSessionID id = session->RemoteID();
    // Both ids are needed for the lookup after Free, when the cursor can no longer be asked.
    const uint32_t cursorID = cursor->RemoteID();
    TakeSent();
    cursor->Free();
    EXPECT_EQ(TakeSent(), (std::vector<TkrMsgID>{0x3FF}));
    EXPECT_NE(TkrAbstractServerObject::LookupByID(id, cursorID, server), 0u);
    // The session's end sends nothing for its objects: the server's session ends with them.
    OpenTable(db, 3, 3);
    // The cursor just opened is left open on purpose, so that the session's end has something to
    // clean up.
    TakeSent();
    session->Free();
    EXPECT_EQ(TakeSent(), std::vector<TkrMsgID>{});
    EXPECT_EQ(Client->Terminated, (std::vector<TkrSessionID>{id}));
}

}  // namespace
}  // namespace kr

namespace kr {
namespace {

TEST_F(RemoteFixture, TheEngineNeedsATransportAndFollowsIt) {
    auto bare = krNewComponent<TkrRemoteServerEngine>();
    try {
        bare->SetActive(true);
        // Reached only if activation did not throw, which would otherwise let the test pass
        // unnoticed.
        ADD_FAILURE() << "started without a transport";
    } catch (const EkrBaseException& e) {
        EXPECT_NE(std::string(e.what()).find("Transport required"), std::string::npos) << e.what();
    }
    // Another transport only while inactive.
    auto other = krNewComponent<test_client::LoopbackTransport>();
    EXPECT_THROW(Remote->SetTransport(other.get()), EkrBaseException);
    EXPECT_EQ(Remote->Transport(), Client.get());
    EXPECT_EQ(Remote->ServerName(), u"Loopback");
    // A lost connection marks the sessions it names (0: all).
    TkrAbstractSession* first = OpenSession();
    TkrAbstractSession* second = OpenSession();
    // The notification's pointer parameter carries a session id as an integer, not an address;
    // null therefore reads as id 0 and marks all sessions.
    Remote->krcNotification(Client.get(), krn_ConnectionLost,
                            reinterpret_cast<void*>(static_cast<uintptr_t>(first->RemoteID())));
    EXPECT_TRUE(static_cast<TkrRemoteSession*>(first)->ConnectionLost());
    EXPECT_FALSE(static_cast<TkrRemoteSession*>(second)->ConnectionLost());
    Remote->krcNotification(Client.get(), krn_ConnectionLost, nullptr);
    EXPECT_TRUE(static_cast<TkrRemoteSession*>(second)->ConnectionLost());
    first->Free();
    second->Free();
    // A stopped engine opens no session.
    Remote->SetActive(false);
    TkrAbstractSession* none = nullptr;
    // An inactive engine throws here instead of answering a result code.
    EXPECT_THROW(Remote->SessionOpen(none, u"user", u"", u"", 1000), EkrBaseException);
}

TEST_F(RemoteFixture, TasksReportProgressAndCanBeCancelled) {
    TkrAbstractSession* session = OpenSession();
    TkrAbstractDatabase* db = OpenDatabase(session);
    TkrAbstractCursor* cursor = OpenTable(db, 1, 300);
    TkrAbstractTaskInfo* task = nullptr;
    ASSERT_EQ(cursor->GetRecordCountAsync(task), 0u);
    ASSERT_NE(task, nullptr);
    bool completed = false;
    TkrTaskStatus status;
    // Polls at most 500 times with 10 ms pauses, about five seconds, so a task that never
    // completes fails the check below instead of hanging the test.
    for (int i = 0; i < 500 && !completed; ++i) {
        ASSERT_EQ(task->GetStatus(completed, status), 0u);
        if (!completed) os::Sleep(10);
    }
    EXPECT_TRUE(completed);
    EXPECT_EQ(status.tsTotalRecs, 300u);
    EXPECT_EQ(status.tsPercentDone, 100);
    task->Free();
    // A cancelled task ends (finished or cancelled, whichever came first), and its id is closed with it.
    ASSERT_EQ(cursor->GetRecordCountAsync(task), 0u);
    const uint32_t id = task->RemoteID();
    // Cancel must answer 0 even when the task has already finished, since either may happen first.
    EXPECT_EQ(task->Cancel(), 0u);
    // Still true from the first task; without the reset the loop would be skipped and the final
    // check would prove nothing.
    completed = false;
    for (int i = 0; i < 500 && !completed; ++i) {
        ASSERT_EQ(task->GetStatus(completed, status), 0u);
        if (!completed) os::Sleep(10);
    }
    EXPECT_TRUE(completed);
    task->Free();
    TkrAbstractTaskInfo* server = nullptr;
    EXPECT_NE(TkrAbstractServerObject::LookupByID(session->RemoteID(), id, server), 0u);
    session->Free();
}

}  // namespace
}  // namespace kr
