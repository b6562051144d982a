// The security monitor on the real system database: the users table as a table file, logins through table
// cursors, and rights checked on a local engine's cursors.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "engine/dictionary/data_dictionary.h"
#include "engine/dictionary/field_descriptors.h"
#include "engine/foundation/errors.h"
#include "engine/foundation/event_log_test_support.h"
#include "engine/server/alias_handler.h"
#include "engine/server/local_engine_test_support.h"
#include "engine/server/logged_in_user.h"
#include "engine/server/security_extenders.h"
#include "engine/server/security_monitor.h"
#include "engine/server/security_test_support.h"
#include "engine/server/server_base_cursor.h"
#include "engine/server/server_engine.h"
#include "engine/server/simple_monitor.h"
#include "engine/server/system_database.h"
#include "platform/file.h"

namespace kr {
namespace {

using security_test::Contains;
using security_test::QueryAs;

// The base fixture supplies Start, Open, Database, Engine, Monitor, Admin and Sessions. It does
// not start the engine by itself: each test calls Start or StartWithOrders, so that folders,
// aliases and logs can be set up before the engine runs.
class SecuritySystemTest : public security_test::SecureEngineFixture {
  protected:
    // Starts the engine with a reader ("Reader", "r") and a writer ("Writer", "w") besides the
    // administrator, and builds the persistent table "Orders" (one integer field) as the administrator;
    // answers the administrator's database.
    TkrAbstractDatabase* StartWithOrders(std::u16string_view aPassword) {
        // Start comes first because it fills Admin, which the next lines use.
        Start();
        // The three flags are administrator, read and write, in that order. Reader gets (false,
        // true, false), so it may read records but neither insert them nor build persistent
        // tables.
        Admin->AddUser(u"Reader", u"r", false, true, false);
        Admin->AddUser(u"Writer", u"w", false, true, true);
        TkrAbstractDatabase* admin = Database(u"Administrator", kInitial);
        // A function that returns a value cannot use the ASSERT macros, so a failed login is
        // passed on as null and the calling test has to check for it.
        if (admin == nullptr) return nullptr;
        // The field goes into the fixture's own dictionary, so a second call within one test would
        // add "K" again.
        Dictionary.FieldsDescriptor().AddField(u"K", u"", krtInt32, 0, 0, false);
        EXPECT_EQ(admin->TableBuild(false, u"Orders", aPassword, &Dictionary, tsPersistent, false), 0u);
        return admin;
    }

    // Filled by StartWithOrders and reused by tests that build further tables of the same shape.
    // GoogleTest makes a new fixture for each test, so it begins empty every time.
    TkrDataDictionary Dictionary;
};

TEST_F(SecuritySystemTest, TheUsersTableIsAFileOfTheSystemFolderThatHoldsNoSecret) {
    Start();
    // The file is expected right after the first start, before any user has been added.
    EXPECT_TRUE(std::filesystem::exists(System.Path() / "$SERVER$Users.kr1"));
    os::StringList users;
    Admin->UserList(users);
    // A fresh system database already lists three users. The check is fatal because the next line
    // indexes the list.
    ASSERT_EQ(users.Count(), 3);
    EXPECT_EQ(users[0], u"Administrator");
    Admin->AddUser(u"Fred", u"fred-secret", false, true, true);
    // The table password is stored while "fred-secret" is still valid. It is read back after Fred
    // has changed his password and the engine has restarted, so the entry must survive both.
    Admin->ModifyUser(u"Fred")->AddTablePassword(u"", u"Orders", u"orders-secret");
    // The login uses "fred" for the user added as "Fred", and "FRED" is looked up further down:
    // user names match without regard to case.
    Ref<IkrLoggedInUser31000> fred = Monitor->LogIn(u"fred", u"fred-secret");
    ASSERT_TRUE(fred->GetIsUser());
    fred->ChangePassword(u"fred-new-secret");
    // Both halves matter: the old password must stop working and the new one must start.
    EXPECT_FALSE(Monitor->IsUser(u"Fred", u"fred-secret"));
    EXPECT_TRUE(Monitor->IsUser(u"Fred", u"fred-new-secret"));
    // A restart finds the users as they were.
    fred = nullptr;
    // The references to the logged-in users are dropped before the engine stops. Start fills Admin
    // again.
    Admin = nullptr;
    Engine->SetState(krsInactive);
    Start();
    EXPECT_TRUE(Admin->UserExists(u"FRED"));
    std::vector<std::u16string> passwords;
    // GetTablePasswords belongs to the internal interface, hence the query. The Ref returned by
    // LogIn is a temporary that lives to the end of the full expression, so the raw pointer from
    // get() must not be kept beyond it.
    EXPECT_EQ(QueryAs<IkrLoggedInUserInternal>(Monitor->LogIn(u"Fred", u"fred-new-secret").get())
                  ->GetTablePasswords(u"Sales", u"Orders", passwords),
              0u);
    // Comparing the whole vector also shows that the restart neither lost nor doubled the entry.
    EXPECT_EQ(passwords, std::vector<std::u16string>{u"orders-secret"});
    // The engine is stopped before the files are read, so the search covers what it leaves behind
    // and does not depend on data still held in memory.
    Admin = nullptr;
    Engine->SetState(krsInactive);
    const std::vector<uint8_t> files = SystemBytes();
    // With no bytes to search, every check below would pass without proving anything.
    ASSERT_FALSE(files.empty());
    // The replaced "fred-secret" is listed next to its successor: a password that is no longer
    // valid must not linger in the files either. The last two are passwords the monitor itself
    // supplies.
    const std::u16string secrets[] = {std::u16string(kInitial),
                                      u"fred-secret",
                                      u"fred-new-secret",
                                      u"orders-secret",
                                      Monitor->ClientAuthenticationPassword(),
                                      Monitor->ClientReaderPassword()};
    for (const std::u16string& secret : secrets)
        EXPECT_FALSE(Contains(files, secret)) << os::Utf16ToUtf8(secret);
}

TEST_F(SecuritySystemTest, RightsHoldOnTheEnginesCursors) {
    ASSERT_NE(StartWithOrders({}), nullptr);
    TkrDataDictionary& dictionary = Dictionary;

    TkrAbstractDatabase* reader = Database(u"Reader", u"r");
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(reader->TableBuild(false, u"Other", {}, &dictionary, tsPersistent, false),
              DBIERR_NOTSUFFTABLERIGHTS);
    TkrAbstractCursor* cursor = nullptr;
    // Opening for read and write succeeds even for Reader. The right to write is checked when a
    // record is inserted, not when the mode is requested.
    ASSERT_EQ(reader->CursorOpen(cursor, u"Orders", {}, omReadWrite, smShared, 1000, false), 0u);
    PkrByteArray record = cursor->RecordBufferAlloc();
    cursor->SetFieldAsVariantSelf(record, 0, os::Variant(int32_t{7}));
    EXPECT_EQ(cursor->RecordInsert(krltNoLock, record), DBIERR_NOTSUFFTABLERIGHTS);
    // Inside an ignore-security section of the session (the engine's own work) nothing is checked.
    reader->Session()->BeginIgnoreSecurity();
    TkrAbstractCursor* unchecked = nullptr;
    // A second cursor is opened inside the section, and its insert also happens before the section
    // ends. The record buffer from the first cursor fits because both cursors are on the same
    // table.
    ASSERT_EQ(reader->CursorOpen(unchecked, u"Orders", {}, omReadWrite, smShared, 1000, false), 0u);
    EXPECT_EQ(unchecked->RecordInsert(krltNoLock, record), 0u);
    // Begin and End must stay paired. Otherwise the reader's later calls in this test would run
    // unchecked and prove nothing about rights.
    reader->Session()->EndIgnoreSecurity();
    unchecked->Free();
    // The buffer goes back to the cursor that allocated it, which has to happen before the
    // variable is pointed at the writer's cursor.
    cursor->RecordBufferFree(record);

    TkrAbstractDatabase* writer = Database(u"Writer", u"w");
    ASSERT_NE(writer, nullptr);
    ASSERT_EQ(writer->CursorOpen(cursor, u"Orders", {}, omReadWrite, smShared, 1000, false), 0u);
    record = cursor->RecordBufferAlloc();
    cursor->SetFieldAsVariantSelf(record, 0, os::Variant(int32_t{7}));
    // "Orders" now holds two records, both with the value 7, so the reads below do not depend on
    // which comes first.
    EXPECT_EQ(cursor->RecordInsert(krltNoLock, record), 0u);
    // The reader reads what the writer wrote.
    TkrAbstractCursor* readerCursor = nullptr;
    ASSERT_EQ(reader->CursorOpen(readerCursor, u"Orders", {}, omReadOnly, smShared, 1000, false), 0u);
    // SetToBegin places the cursor before the first record, so the first RecordGetNext delivers
    // record one and the second delivers record two.
    ASSERT_EQ(readerCursor->SetToBegin(), 0u);
    ASSERT_EQ(readerCursor->RecordGetNext(krltNoLock, record), 0u);
    EXPECT_EQ(readerCursor->GetFieldAsVariantSelf(record, 0).AsInt32(), 7);
    ASSERT_EQ(readerCursor->RecordGetNext(krltNoLock, record), 0u);  // the unchecked insert
    cursor->RecordBufferFree(record);
    // A user without read access writes but reads nothing, and a reader's cursor is read-only.
    Admin->AddUser(u"Blind", u"b", false, false, true);
    TkrAbstractDatabase* blind = Database(u"Blind", u"b");
    ASSERT_NE(blind, nullptr);
    TkrAbstractCursor* blindCursor = nullptr;
    // As with Reader, the open itself succeeds; the missing right shows only when a record is
    // fetched.
    ASSERT_EQ(blind->CursorOpen(blindCursor, u"Orders", {}, omReadWrite, smShared, 1000, false), 0u);
    record = blindCursor->RecordBufferAlloc();
    blindCursor->SetFieldAsVariantSelf(record, 0, os::Variant(int32_t{8}));
    EXPECT_EQ(blindCursor->RecordInsert(krltNoLock, record), 0u);
    // Positioning delivers no record and is therefore allowed. The fetch that follows is what must
    // fail.
    ASSERT_EQ(blindCursor->SetToBegin(), 0u);
    EXPECT_NE(blindCursor->RecordGetNext(krltNoLock, record), 0u);
    blindCursor->RecordBufferFree(record);
    // The downcast holds because a local engine's cursors are server cursors; IsReadOnly is asked
    // through that type.
    EXPECT_TRUE(static_cast<TkrServerBaseCursor*>(readerCursor)->IsReadOnly());
    // Users who read and write may have temporary tables of their own; persistent ones need an administrator.
    EXPECT_EQ(writer->TableBuild(false, u"##Scratch", {}, &dictionary, tsPersistent, false), 0u);
    // The table was requested with tsPersistent, so it is the "##" name that makes it a temporary
    // one.
    EXPECT_EQ(writer->TableDelete(u"##Scratch", {}), 0u);
    // The same writer inserted into "Orders" above: the right to change records does not include
    // the right to remove the table.
    EXPECT_EQ(writer->TableDelete(u"Orders", {}), DBIERR_NOTSUFFTABLERIGHTS);
}

// With a security monitor, on an engine that is not secure and has no "DataRoots", a user who is not an
// administrator opens folders inside the data folder only, never the system folder inside it, and reaches
// no system table even when asking to; an administrator names any folder.
TEST_F(SecuritySystemTest, UsersStayInsideTheDataFolderAndOutOfTheSystemFolderAndTables) {
    // The system folder lies inside the data folder on purpose, so a plain "is it below the data
    // folder" test would let users in.
    const auto system = Data.Path() / "$SYSTEM";
    // The folder has to be set before Start, because the engine opens its system database there.
    ASSERT_TRUE(krSetSystemDatabaseFolder(os::PathToText(system)));
    os::test_support::TempFolder outside;
    Engine->SetDataRoots({});
    Engine->SetDataFolder(os::PathToText(Data.Path()));
    // The alias "Sys" offers a second way to the system folder, by name instead of by path. The
    // rule must hold for the folder an alias leads to.
    Engine->AliasHandler()->LoadAliasesText(u"Sys=" + os::PathToText(system) + u";");
    Start();
    Admin->AddUser(u"Una", u"u", false, true, true);
    auto open = [&](std::u16string_view aUser, std::u16string_view aPassword, std::u16string_view aFrom,
                    std::u16string_view aType, const std::u16string& aName) {
        // A failed login gets a code that no case expects, so it cannot be mistaken for a refused
        // folder.
        if (Open(aUser, aPassword, aFrom) != 0) return DBIERR_INVALIDUSRPASS;
        TkrAbstractDatabase* database = nullptr;
        // Open appends the new session to Sessions, so back() is the one just opened for this
        // user.
        const uint32_t code =
            Sessions.back()->DatabaseOpen(database, aType, aName, nullptr, omReadWrite, smShared, 10000);
        // Only the database is freed here; the session stays in Sessions until CloseAll.
        if (database != nullptr) database->Free();
        return code;
    };
    // The name is an owning string because some paths are put together on the spot and a view of
    // them would dangle. The other members point at text that outlives the table.
    struct Case {
        std::u16string_view user, password, from, type;
        std::u16string name;
        uint32_t code;
    };
    const std::u16string data = os::PathToText(Data.Path()), outsideText = os::PathToText(outside.Path()),
                         systemText = os::PathToText(system);
    // The fifth case spells the system folder as <data>/$SYSTEM/../$SYSTEM, which resolves to
    // <data>/$SYSTEM but differs from it as text, so comparing raw strings would miss it. The
    // administrator's three cases repeat targets refused to Una, which shows that the folders
    // themselves can be opened.
    const Case cases[] = {
        {u"Una", u"u", kLocal, u"Path", data, 0},
        {u"Una", u"u", kLocal, u"Path", outsideText, DBIERR_NOTSUFFTABLERIGHTS},
        {u"Una", u"u", kRemote, u"Path", outsideText, DBIERR_NOTSUFFTABLERIGHTS},
        {u"Una", u"u", kLocal, u"Path", systemText, DBIERR_NOTSUFFTABLERIGHTS},
        {u"Una", u"u", kLocal, u"Path", systemText + u"/../$SYSTEM", DBIERR_NOTSUFFTABLERIGHTS},
        {u"Una", u"u", kLocal, u"Name", u"Sys", DBIERR_NOTSUFFTABLERIGHTS},
        {u"Administrator", kInitial, kLocal, u"Path", outsideText, 0},
        {u"Administrator", kInitial, kLocal, u"Path", systemText, 0},
        {u"Administrator", kInitial, kLocal, u"Name", u"Sys", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(open(c.user, c.password, c.from, c.type, c.name), c.code)
            << os::Utf16ToUtf8(c.user) << " " << os::Utf16ToUtf8(c.name);

    // A system table in the data folder: the request to reach it counts for the administrator only.
    TkrAbstractDatabase* admin = Database(u"Administrator", kInitial);
    ASSERT_NE(admin, nullptr);
    TkrDataDictionary dictionary;
    dictionary.FieldsDescriptor().AddField(u"K", u"", krtInt32, 0, 0, false);
    ASSERT_EQ(admin->TableBuild(false, u"$Secret", {}, &dictionary, tsPersistent, true), 0u);
    TkrAbstractCursor* cursor = nullptr;
    // This proves that the table exists and can be opened on request, so Una's failures below come
    // from her rights and not from a missing table.
    ASSERT_EQ(admin->CursorOpen(cursor, u"$Secret", {}, omReadOnly, smShared, 1000, true), 0u);
    cursor->Free();
    TkrAbstractDatabase* una = Database(u"Una", u"u");
    ASSERT_NE(una, nullptr);
    EXPECT_NE(una->CursorOpen(cursor, u"$Secret", {}, omReadOnly, smShared, 1000, true), 0u);
    // The variable still held the administrator's freed cursor, so this also shows that a refused
    // open resets its output to null.
    EXPECT_EQ(cursor, nullptr);
    bool exists = false;
    // Even the question whether the table exists is answered with an error, so she does not learn
    // it that way.
    EXPECT_NE(una->TableExists(u"$Secret", {}, exists, true), 0u);
    // Neither the overwrite flag nor the temporary scope gets around the refusal.
    EXPECT_NE(una->TableBuild(true, u"$Secret", {}, &dictionary, tsTempDatabase, true), 0u);
    // Setting the option succeeds for Una too, but it has no effect on what she is shown.
    ASSERT_EQ(una->OptionSet(u"ALLOWSYSTEMTABLEACCESS", u"1"), 0u);
    ASSERT_EQ(admin->OptionSet(u"ALLOWSYSTEMTABLEACCESS", u"1"), 0u);
    os::StringList tables;
    ASSERT_EQ(una->TableGetList(tables), 0u);
    // A negative index means not found: her list leaves the table out, while the administrator's
    // list, under the same option, includes it.
    EXPECT_LT(tables.IndexOf(u"$Secret"), 0);
    ASSERT_EQ(admin->TableGetList(tables), 0u);
    EXPECT_GE(tables.IndexOf(u"$Secret"), 0);
    CloseAll();
}

// Re-keying a table locks out everyone who knows only the old password: knowing the password is not
// enough, it takes the rights of a structural change (an administrator's for a persistent table).
TEST_F(SecuritySystemTest, ChangingATablesPasswordTakesTheRightsOfAStructuralChange) {
    TkrAbstractDatabase* admin = StartWithOrders(u"old");
    ASSERT_NE(admin, nullptr);
    TkrDataDictionary read;
    for (std::u16string_view user : {u"Reader", u"Writer"}) {
        TkrAbstractDatabase* database = Database(user, user == u"Reader" ? u"r" : u"w");
        ASSERT_NE(database, nullptr);
        // Both users give the correct old password, and Writer may even change records, yet both
        // are refused.
        EXPECT_EQ(database->TableChangePassword(u"Orders", u"old", u"mine"), DBIERR_NOTSUFFTABLERIGHTS)
            << os::Utf16ToUtf8(user);
        // Reading with "old" still works after the refused call, so the key was left alone. The
        // check with "mine" after the loop confirms it from the other side.
        EXPECT_EQ(database->TableGetDictionary(u"Orders", u"old", &read), 0u) << os::Utf16ToUtf8(user);
    }
    EXPECT_NE(admin->TableGetDictionary(u"Orders", u"mine", &read), 0u);
    // The administrator may, and the extenders hear it as a structural change of the table.
    auto monitor = krNewComponent<TkrSimpleMonitor>();
    monitor->SetServerEngine(Engine.get());
    // The engine, the attachment and the state are set in this order so that the monitor is
    // already attaching to databases when "watched" is opened below.
    monitor->AttachTo = krAttachToBit(katDatabase);
    monitor->SetState(krsStarted);
    std::vector<std::u16string> heard;
    // The handler is called twice for one password change, first with aBefore true and then false,
    // which yields "before Orders" and "after Orders".
    monitor->OnTableRestructure = [&](TkrSimpleMonitorExtender*, bool aBefore, const std::u16string& aTable,
                                      TkrDataDictionary* aDictionary, TkrBaseTableMapperDescriptor* aMap) {
        heard.push_back(std::u16string(aBefore ? u"before " : u"after ") + std::u16string(aTable));
        EXPECT_NE(aDictionary, nullptr);
        // A new password moves no fields, so there is a dictionary but no field map.
        EXPECT_EQ(aMap, nullptr);
    };
    // A new database is opened instead of reusing "admin", which was opened before the monitor
    // started.
    TkrAbstractDatabase* watched = Database(u"Administrator", kInitial);
    ASSERT_NE(watched, nullptr);
    EXPECT_EQ(watched->TableChangePassword(u"Orders", u"old", u"new"), 0u);
    EXPECT_EQ(heard, (std::vector<std::u16string>{u"before Orders", u"after Orders"}));
    EXPECT_EQ(watched->TableGetDictionary(u"Orders", u"new", &read), 0u);
    CloseAll();
    // The handler refers to the local "heard", so the sessions are closed and the monitor is
    // stopped while that vector still exists.
    monitor->SetState(krsInactive);
}

TEST_F(SecuritySystemTest, NoPasswordReachesTheLogs) {
    auto log = krNewComponent<test_support::MemoryLog>();
    // All priorities are recorded; otherwise a password in a low-priority message would be dropped
    // and go unnoticed.
    log->SetPrioritiesToLog(krAllLogPriorities);
    for (TkrLoggableComponent* component :
         {static_cast<TkrLoggableComponent*>(Engine.get()), static_cast<TkrLoggableComponent*>(Monitor)}) {
        // The engine and the monitor log separately, so both are connected, and before Start, so
        // that messages from starting up are captured too.
        component->SetEventLog(log.get());
        component->SetEventLogEnabled(true);
    }
    Start();
    Admin->AddUser(u"Gail", u"gail-secret", false, true, false);
    // Failed logins, refused changes and a refused session open, all logged where they are logged.
    EXPECT_EQ(Open(u"Gail", u"gail-wrong-secret"), DBIERR_INVALIDUSRPASS);
    EXPECT_EQ(Open(u"Administrator", u"admin-wrong-secret"), DBIERR_INVALIDUSRPASS);
    TkrAbstractDatabase* gail = Database(u"Gail", u"gail-secret");
    ASSERT_NE(gail, nullptr);
    TkrDataDictionary dictionary;
    dictionary.FieldsDescriptor().AddField(u"K", u"", krtInt32, 0, 0, false);
    EXPECT_EQ(gail->TableBuild(false, u"T", {}, &dictionary, tsPersistent, false), DBIERR_NOTSUFFTABLERIGHTS);
    // Adding an existing user throws, and CodeOf turns the exception into its code. The refused
    // call carries the password as an argument, which its message must not repeat.
    EXPECT_NE(security_test::CodeOf([&] { Admin->AddUser(u"Gail", u"gail-secret", false, true, true); }), 0u);
    // A session past the limit is refused through the engine's conversion of the refusal, which logs it.
    Monitor->SetMaxSessionCount(1);
    // Gail's open database already uses the one permitted session. The password is right this
    // time, so the code is the session limit and not a failed login.
    EXPECT_EQ(Open(u"Gail", u"gail-secret"), DBIERR_CLIENTSLIMIT);
    Admin = nullptr;
    CloseAll();
    Engine->SetState(krsInactive);
    // Entries still waiting in the log are brought out before it is read.
    log->Flush();
    // The log keeps text lines and entry objects; both are gathered in a copy so that one loop can
    // search them all.
    std::vector<std::u16string> lines = log->fLines;
    for (const Ref<IkrLogData>& entry : log->fEntries) lines.push_back(entry->GetMsg());
    // An empty log would let the search below pass without testing anything.
    ASSERT_FALSE(lines.empty());
    for (const std::u16string& line : lines)
        for (std::u16string_view secret :
             {kInitial, std::u16string_view(u"gail-secret"), std::u16string_view(u"gail-wrong-secret"),
              std::u16string_view(u"admin-wrong-secret")})
            EXPECT_EQ(line.find(secret), std::u16string::npos) << os::Utf16ToUtf8(line);
    // The engine and the monitor belong to the fixture and outlive this test's local log, so they
    // are disconnected before it goes out of scope.
    for (TkrLoggableComponent* component :
         {static_cast<TkrLoggableComponent*>(Engine.get()), static_cast<TkrLoggableComponent*>(Monitor)})
        component->SetEventLog(nullptr);
}

TEST_F(SecuritySystemTest, ARecordLockConflictNamesTheHolderOnlyToAdministrators) {
    Start();
    Admin->AddUser(u"Hank", u"h", false, true, true);
    Admin->AddUser(u"Ivy", u"i", false, true, true);
    TkrAbstractDatabase* admin = Database(u"Administrator", kInitial);
    ASSERT_NE(admin, nullptr);
    TkrDataDictionary dictionary;
    dictionary.FieldsDescriptor().AddField(u"K", u"", krtInt32, 0, 0, false);
    ASSERT_EQ(admin->TableBuild(false, u"Orders", {}, &dictionary, tsPersistent, false), 0u);
    // A value-returning lambda cannot use ASSERT, so a failed open is recorded and the null cursor
    // is returned.
    auto cursorOf = [&](TkrAbstractDatabase* aDatabase) {
        TkrAbstractCursor* cursor = nullptr;
        EXPECT_EQ(aDatabase->CursorOpen(cursor, u"Orders", {}, omReadWrite, smShared, 100, false), 0u);
        return cursor;
    };
    TkrAbstractCursor* hank = cursorOf(Database(u"Hank", u"h"));
    PkrByteArray record = hank->RecordBufferAlloc();
    hank->SetFieldAsVariantSelf(record, 0, os::Variant(int32_t{1}));
    // Inserting with a write lock leaves the new record locked by Hank's session. It is the
    // table's only record, so the next fetch by anyone else must run into it.
    ASSERT_EQ(hank->RecordInsert(krltWriteLock, record), 0u);
    // The record is Hank's until he lets go; others asking for it learn who holds it only as administrators.
    auto conflictText = [&](TkrAbstractCursor* aCursor) {
        EXPECT_EQ(aCursor->SetToBegin(), 0u);
        // The buffer came from Hank's cursor, but it fits every cursor on this table.
        const uint32_t code = aCursor->RecordGetNext(krltWriteLock, record);
        EXPECT_NE(code, 0u);
        uint32_t last = 0;
        std::u16string text;
        // The call returns only a code; the message is fetched separately, right after the
        // failure, before another converted exception can replace it.
        EkrBaseException::GetLastConvertedException(last, text);
        return text;
    };
    // Ivy has the same read and write rights as Hank, so it is the lock that stops her and not a
    // missing right.
    const std::u16string toIvy = conflictText(cursorOf(Database(u"Ivy", u"i")));
    EXPECT_EQ(toIvy.find(u"Hank"), std::u16string::npos) << os::Utf16ToUtf8(toIvy);
    // This also guards the check above, which an empty message would pass.
    EXPECT_NE(toIvy.find(u"another session"), std::u16string::npos) << os::Utf16ToUtf8(toIvy);
    const std::u16string toAdmin = conflictText(cursorOf(admin));
    EXPECT_NE(toAdmin.find(u"Username: Hank"), std::u16string::npos) << os::Utf16ToUtf8(toAdmin);
    // The buffer is freed last because both conflict checks fetch into it, and by the cursor that
    // allocated it.
    hank->RecordBufferFree(record);
}

}  // namespace
}  // namespace kr
