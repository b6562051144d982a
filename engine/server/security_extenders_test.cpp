/*
 * Tests logins, session places and rights on a running engine with a security monitor. One group
 * opens sessions and compares the code of each attempt: wrong names and passwords, built-in
 * accounts from other hosts, a stopped monitor, a full limit, two threads after one place. The
 * RightsTest group logs in users with different read and write flags, then sends notices to the
 * extenders or runs real table builds and deletes. Sessions opened through the fixture are listed
 * in Sessions, so a test that frees one by hand also removes it there, and Admin is dropped before
 * the engine or the monitor is stopped.
 */
#include "engine/server/security_extenders.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>

#include "engine/dictionary/data_dictionary.h"
#include "engine/dictionary/field_descriptors.h"
#include "engine/foundation/event_log_test_support.h"
#include "engine/server/local_engine_test_support.h"
#include "engine/server/logged_in_user.h"
#include "engine/server/security_test_support.h"
#include "engine/server/server_engine.h"

namespace kr {
namespace {

using namespace kr::security_test;

using SecureEngineTest = SecureEngineFixture;

// A wrong password, an unknown name and an empty name all give the same code, and the count of 0
// shows that no refused session stays behind in the engine.
TEST_F(SecureEngineTest, AFailedLoginIsRefusedWhetherTheEngineIsSecureOrNot) {
    for (bool secure : {true, false}) {
        SCOPED_TRACE(secure ? "secure" : "not secure");
        Start(secure);
        EXPECT_EQ(Open(u"Administrator", u"wrong"), DBIERR_INVALIDUSRPASS);
        EXPECT_EQ(Open(u"Nobody", kInitial), DBIERR_INVALIDUSRPASS);
        EXPECT_EQ(Open(u"", u""), DBIERR_INVALIDUSRPASS);
        EXPECT_EQ(Engine->SessionCount(), 0);
        // The capitals show that user names are matched without regard to case.
        ASSERT_EQ(Open(u"ADMINISTRATOR", kInitial), 0u);
        EXPECT_TRUE(Sessions.back()->Authenticated());
        // The password is not kept once the login is done.
        EXPECT_TRUE(Sessions.back()->Password().empty());
        // Both rounds use the fixture's one engine, so the session is closed, Admin dropped and
        // the engine made inactive before the next Start changes the setting.
        CloseLast();
        Admin = nullptr;
        Engine->SetState(krsInactive);
    }
}

// The built-in accounts log in with the design's passwords from this host only, and the start says which
// still have them; a password of their own (the administrator's set by an administrator, the clients'
// through their settings) lifts the limit.
TEST_F(SecureEngineTest, BuiltInAccountsWithTheDesignPasswordsLogInFromThisHostOnly) {
    // Kept now because the setters below replace these passwords, and the old reader password is
    // tried once more after that.
    const std::u16string authentication = Monitor->ClientAuthenticationPassword();
    const std::u16string reader = Monitor->ClientReaderPassword();
    auto log = krNewComponent<test_support::MemoryLog>();
    log->SetPrioritiesToLog(krAllLogPriorities);
    Monitor->SetEventLog(log.get());
    Monitor->SetEventLogEnabled(true);
    // Returns what was logged since the last call: it flushes first so that pending messages are
    // included, joins lines and entries, then empties both lists. So atRestart holds nothing from
    // the first start.
    auto logged = [&] {
        log->Flush();
        std::u16string text;
        for (const std::u16string& line : log->fLines) text += line + u"\n";
        for (const Ref<IkrLogData>& entry : log->fEntries) text += entry->GetMsg() + u"\n";
        log->fLines.clear();
        log->fEntries.clear();
        return text;
    };
    // The name is searched for with its quotes and the rest of the sentence, so a mention of the
    // user in some other message does not count as the warning.
    auto warned = [](const std::u16string& aText, std::u16string_view aUser) {
        return aText.find(u"User \"" + std::u16string(aUser) + u"\" still has its default password") !=
               std::u16string::npos;
    };
    Start(true);
    const std::u16string atStart = logged();
    for (std::u16string_view user : {krAdministratorUser, krClientAuthenticationUser, krClientReaderUser})
        EXPECT_TRUE(warned(atStart, user)) << os::Utf16ToUtf8(atStart);
    struct Case {
        std::u16string_view user, password;
    };
    // The administrator's name is in lower case here, so the limit is shown to hold for another
    // spelling of a built-in name as well.
    const Case builtIns[] = {{u"administrator", kInitial},
                             {krClientAuthenticationUser, authentication},
                             {krClientReaderUser, reader}};
    for (const Case& c : builtIns) {
        SCOPED_TRACE(os::Utf16ToUtf8(c.user));
        // Origins on other hosts, in IPv4 and in bracketed IPv6 form, each with a port.
        for (std::u16string_view from : {u"10.20.30.40:5000", u"[2001:db8::7]:5000"})
            EXPECT_EQ(Open(c.user, c.password, from), DBIERR_INVALIDUSRPASS) << os::Utf16ToUtf8(from);
        // An empty origin counts as this host, just as the loopback addresses of both families do.
        for (std::u16string_view from : {u"", u"127.0.0.1:5000", u"[::1]:5000"})
            EXPECT_EQ(Open(c.user, c.password, from), 0u) << os::Utf16ToUtf8(from);
    }
    CloseAll();
    Admin = nullptr;

    // The clients' settings give them passwords of their own at the next start.
    Engine->SetState(krsInactive);
    Monitor->SetActive(false);
    Monitor->SetClientAuthenticationPassword(u"authentication-secret");
    Monitor->SetClientReaderPassword(u"reader-secret");
    Start(true);
    const std::u16string atRestart = logged();
    EXPECT_TRUE(warned(atRestart, krAdministratorUser));
    EXPECT_FALSE(warned(atRestart, krClientAuthenticationUser)) << os::Utf16ToUtf8(atRestart);
    EXPECT_FALSE(warned(atRestart, krClientReaderUser));
    // Tried from this host, where the design's password used to be accepted, so the refusal can
    // only come from the changed password and not from the origin.
    EXPECT_EQ(Open(krClientReaderUser, reader, kLocal), DBIERR_INVALIDUSRPASS);
    EXPECT_EQ(Open(krClientReaderUser, u"reader-secret", kRemote), 0u);
    EXPECT_EQ(Open(krClientAuthenticationUser, u"authentication-secret", kRemote), 0u);
    // The administrator's password set by an administrator.
    Admin->SetUserPassword(std::u16string(krAdministratorUser), u"admin-secret");
    // It is still the built-in account; a password other than the design's is enough to let it in
    // from another host.
    EXPECT_EQ(Open(krAdministratorUser, u"admin-secret", kRemote), 0u);
    EXPECT_TRUE(Sessions.back()->IsAdministrator());
    // The warnings name users but must not give away a password, neither one from the design nor
    // one that was set.
    for (const std::u16string& line : {atStart, atRestart})
        for (std::u16string_view secret :
             {kInitial, std::u16string_view(authentication), std::u16string_view(u"reader-secret")})
            EXPECT_EQ(line.find(secret), std::u16string::npos);
    // The monitor belongs to the fixture and outlives this local log, so it has to let go of it
    // first.
    Monitor->SetEventLog(nullptr);
}

// The engine is started as not secure, which shows that the refusals do not depend on that
// setting. The same name and password are accepted, refused while the monitor is stopped, and
// accepted again once it is started.
TEST_F(SecureEngineTest, AMonitorNotStartedRefusesEverySessionAndItsStopEndsItsSessions) {
    Start(false);
    ASSERT_EQ(Open(u"Administrator", kInitial), 0u);
    ASSERT_EQ(Open(u"Client_Reader", Monitor->ClientReaderPassword()), 0u);
    Admin = nullptr;
    Monitor->SetState(krsStopped);
    EXPECT_EQ(Engine->SessionCount(), 0);
    Sessions.clear();  // freed by the stop
    EXPECT_EQ(Open(u"Administrator", kInitial), DBIERR_INVALIDUSRPASS);
    EXPECT_EQ(Engine->SessionCount(), 0);
    Monitor->SetState(krsStarted);
    EXPECT_EQ(Open(u"Administrator", kInitial), 0u);
}

TEST_F(SecureEngineTest, SessionsFromBeforeTheMonitorEndWhenItStarts) {
    // An engine running without security, its sessions unchecked.
    auto bare = krNewComponent<TkrServerEngine>();
    bare->SetMaxRAM(64);
    bare->SetActive(true);
    bare->SetState(krsStarted);
    TkrAbstractSession* unchecked = nullptr;
    // With no monitor attached nothing checks the login, so a made-up name gets in.
    ASSERT_EQ(bare->SessionOpen(unchecked, u"anyone", u"", u"test", 10000), 0u);
    // Attached, the monitor refuses sessions until it starts; its start ends the unchecked ones.
    TkrSecurityMonitor* monitor = NewMonitor(bare.get());
    TkrAbstractSession* refused = nullptr;
    EXPECT_EQ(bare->SessionOpen(refused, u"Administrator", kInitial, kLocal, 10000), DBIERR_INVALIDUSRPASS);
    monitor->SetActive(true);
    monitor->SetState(krsStarted);
    EXPECT_EQ(bare->SessionCount(), 0);
    TkrAbstractSession* checked = nullptr;
    ASSERT_EQ(bare->SessionOpen(checked, u"Administrator", kInitial, kLocal, 10000), 0u);
    EXPECT_TRUE(checked->IsAdministrator());
    // Opened directly on the bare engine and so not in the fixture's list; the test frees it
    // itself.
    checked->Free();
}

TEST_F(SecureEngineTest, TheSessionLimitCountsEverySessionAndMayLetAdministratorsIn) {
    Monitor->SetMaxSessionCount(2);
    Start(true);
    // The three flags are administrator, read and write, in that order.
    Admin->AddUser(u"Ann", u"a", false, true, true);
    ASSERT_EQ(Open(u"Ann", u"a"), 0u);
    ASSERT_EQ(Open(u"Ann", u"a"), 0u);
    EXPECT_EQ(Open(u"Ann", u"a"), DBIERR_CLIENTSLIMIT);
    Monitor->SetAlwaysLoginAdmins(false);
    // With the option off, an administrator meets the limit like everyone else.
    EXPECT_EQ(Open(u"Administrator", kInitial), DBIERR_CLIENTSLIMIT);
    Monitor->SetAlwaysLoginAdmins(true);
    EXPECT_EQ(Open(u"Administrator", kInitial), 0u);
    // Three sessions under a limit of 2: the administrator's was let in beyond it.
    EXPECT_EQ(Engine->SessionCount(), 3);
    // The administrator's session counts: closing one of Ann's leaves no place.
    TkrAbstractSession* first = Sessions.front();
    Sessions.erase(Sessions.begin());
    first->Free();
    EXPECT_EQ(Open(u"Ann", u"a"), DBIERR_CLIENTSLIMIT);
    // The last session is the administrator's. Closing it brings the places in use from 2 down to
    // 1, so Ann's next login fits under the limit again.
    CloseLast();
    EXPECT_EQ(Open(u"Ann", u"a"), 0u);
    // Zero and negative values both mean no limit: two sessions are open already, and each pass
    // adds another.
    for (int32_t limit : {-1, 0}) {
        Monitor->SetMaxSessionCount(limit);
        EXPECT_EQ(Open(u"Ann", u"a"), 0u) << limit;
    }
}

// With a limit of 3 and two sessions open, one place is left for two threads. The monitor has to
// test and take a place in one step; if these were separate, both threads could see the same free
// place and both get in.
TEST_F(SecureEngineTest, TwoSessionsRacingForTheLastPlaceNeverBothGetIt) {
    Monitor->SetMaxSessionCount(3);
    Start(true);
    ASSERT_EQ(Open(u"Client_Reader", Monitor->ClientReaderPassword()), 0u);
    ASSERT_EQ(Open(u"Client_Reader", Monitor->ClientReaderPassword()), 0u);
    const std::u16string password = Monitor->ClientReaderPassword();
    for (int round = 0; round < 20; ++round) {
        // Releases both threads together, which makes it likely that their logins overlap;
        // repeating the race for 20 rounds makes it likelier still.
        std::barrier start(2);
        TkrAbstractSession* opened[2] = {};
        uint32_t results[2] = {};
        auto race = [&](int aIndex) {
            start.arrive_and_wait();
            // Each thread writes only to its own slot of the two arrays, and they are read after
            // the joins, so no lock is needed.
            results[aIndex] = Engine->SessionOpen(opened[aIndex], u"Client_Reader", password, kLocal, 10000);
        };
        std::thread a(race, 0), b(race, 1);
        a.join();
        b.join();
        int wins = 0;
        for (int i = 0; i < 2; ++i) {
            if (results[i] == 0) {
                ++wins;
                // Freed so that the next round again starts with one free place.
                opened[i]->Free();
            } else {
                EXPECT_EQ(results[i], DBIERR_CLIENTSLIMIT);
            }
        }
        ASSERT_EQ(wins, 1) << "round " << round;
        // Back to the two sessions from the beginning: the winner gave its place back and the
        // loser did not leave one taken.
        EXPECT_EQ(Monitor->SessionPlaces(), 2);
    }
}

TEST_F(SecureEngineTest, OnlyAdministratorsLearnWhoHoldsAConflictingLock) {
    Start(true);
    Admin->AddUser(u"Ann", u"a", false, true, true);
    Admin->AddUser(u"Bob", u"b", false, true, true);
    ASSERT_EQ(Open(u"Ann", u"a"), 0u);
    ASSERT_EQ(Open(u"Bob", u"b"), 0u);
    ASSERT_EQ(Open(u"Administrator", kInitial), 0u);
    TkrAbstractSession *ann = Sessions[0], *bob = Sessions[1], *admin = Sessions[2];
    EXPECT_TRUE(admin->IsAdministrator());
    EXPECT_FALSE(bob->IsAdministrator());
    // Lets Ann's session describe itself for the session that asks, and returns the text.
    auto infoFor = [&](TkrAbstractSession* aAsking) {
        os::StringList lines;
        ann->GetUserInfoFor(lines, aAsking);
        return lines.Text();
    };
    EXPECT_NE(infoFor(admin).find(u"Username: Ann"), std::u16string::npos);
    EXPECT_NE(infoFor(ann).find(u"Username: Ann"), std::u16string::npos);
    // Bob may read and write, so those rights are not enough to see the name. An unknown asker
    // (null) is treated as he is, and both still learn that another session is involved.
    for (TkrAbstractSession* asking : {bob, static_cast<TkrAbstractSession*>(nullptr)}) {
        const std::u16string text = infoFor(asking);
        EXPECT_EQ(text.find(u"Ann"), std::u16string::npos) << os::Utf16ToUtf8(text);
        EXPECT_NE(text.find(u"another session"), std::u16string::npos);
    }
}

// Rights, checked on the objects of the users' sessions.
class RightsTest : public SecureEngineFixture {
  protected:
    // Read only, both, and write only: together with the administrator these users fill the four
    // result columns of the rights table below.
    RightsTest() {
        Start();
        Admin->AddUser(u"ReadOnly", u"r", false, true, false);
        Admin->AddUser(u"ReadWrite", u"rw", false, true, true);
        Admin->AddUser(u"WriteOnly", u"w", false, false, true);
    }
};

// Sends the notices straight to the extenders of four databases, so no table is built or deleted
// and only the answer counts. Each database has its user from its session, handed on when the
// database was created as a child.
TEST_F(RightsTest, EachActionAsksForItsRight) {
    TkrAbstractDatabase* admin = Database(u"Administrator", kInitial);
    TkrAbstractDatabase* readWrite = Database(u"readwrite", u"rw");
    TkrAbstractDatabase* readOnly = Database(u"ReadOnly", u"r");
    TkrAbstractDatabase* writeOnly = Database(u"WriteOnly", u"w");
    // The arguments carry pointers to these variables, so they must live until the loop over the
    // cases is done.
    TkrTableScope persistent = tsPersistent, global = tsTempGlobal, local = tsTempDatabase,
                  unknown = static_cast<TkrTableScope>(7);
    auto scope = [](TkrTableScope& aScope) { return TkrNotifyArg(static_cast<void*>(&aScope)); };
    constexpr uint32_t R = DBIERR_NOTSUFFTABLERIGHTS;
    // Fills argument places that the rights check does not read.
    const TkrNotifyArg none = static_cast<void*>(nullptr);
    struct Case {
        const char* What;
        TkrEngineAction Action;
        std::vector<TkrNotifyArg> Args;
        uint32_t Admin, ReadWrite, ReadOnly, WriteOnly;
    };
    // The last four values are the codes expected for administrator, read-write, read-only and
    // write-only; 0 means allowed. In "build database temporary" the local scope is the fourth
    // argument, so the read-write user passes, while the other two each lack one of the needed
    // rights and are refused.
    const Case cases[] = {
        {"alias add", eaAliasAdd, {std::u16string_view(u"A")}, 0, R, R, R},
        {"build persistent",
         eaTableBuild,
         {false, std::u16string_view(u"T"), none, scope(persistent)},
         0,
         R,
         R,
         R},
        {"build global temporary",
         eaTableBuild,
         {false, std::u16string_view(u"<T>"), none, scope(global)},
         0,
         R,
         R,
         R},
        {"build database temporary",
         eaTableBuild,
         {false, std::u16string_view(u"##T"), none, scope(local)},
         0,
         0,
         R,
         R},
        {"build without a scope", eaTableBuild, {false, std::u16string_view(u"T"), none}, 0, R, R, R},
        {"build of an unknown scope",
         eaTableBuild,
         {false, std::u16string_view(u"T"), none, scope(unknown)},
         0,
         R,
         R,
         R},
        {"delete of an unknown scope",
         eaTableDelete,
         {std::u16string_view(u"T"), scope(unknown)},
         0,
         R,
         R,
         R},
        {"delete database temporary", eaTableDelete, {std::u16string_view(u"##T"), scope(local)}, 0, 0, R, R},
        {"delete persistent", eaTableDelete, {std::u16string_view(u"T"), scope(persistent)}, 0, R, R, R},
        {"rename database temporary",
         eaTableRename,
         {std::u16string_view(u"##T"), std::u16string_view(u"##U"), scope(local)},
         0,
         0,
         R,
         R},
        {"recover", eaTableRecover, {std::u16string_view(u"T")}, 0, R, R, R},
        {"snapshot start", eaTransactionStart, {false, true}, 0, 0, 0, 0},
        {"transaction start", eaTransactionStart, {false, false}, 0, 0, R, 0},
        {"commit", eaTransactionCommit, {}, 0, 0, R, 0},
        {"record insert", eaRecordInsert, {none}, 0, 0, R, 0},
        {"record delete", eaRecordDelete, {none}, 0, 0, R, 0},
        {"table list", eaTableGetList, {none}, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        // The true marks the notice sent before the action, the one that can refuse it.
        EXPECT_EQ(admin->NotifyExtenders(c.Action, true, c.Args), c.Admin);
        EXPECT_EQ(readWrite->NotifyExtenders(c.Action, true, c.Args), c.ReadWrite);
        EXPECT_EQ(readOnly->NotifyExtenders(c.Action, true, c.Args), c.ReadOnly);
        EXPECT_EQ(writeOnly->NotifyExtenders(c.Action, true, c.Args), c.WriteOnly);
        // After the action nothing is refused.
        EXPECT_EQ(readOnly->NotifyExtenders(c.Action, false, c.Args), 0u);
    }
}

// A build that overwrites a table deletes it: the delete asks for the rights the existing table's own
// scope needs, and scopes a client may not ask for are refused before anything happens.
TEST_F(RightsTest, ABuildOverwritesOnlyWhatItsUserMayDelete) {
    TkrAbstractDatabase* admin = Database(u"Administrator", kInitial);
    TkrAbstractDatabase* readWrite = Database(u"ReadWrite", u"rw");
    ASSERT_NE(admin, nullptr);
    ASSERT_NE(readWrite, nullptr);
    TkrDataDictionary dictionary;
    dictionary.FieldsDescriptor().AddField(u"K", u"", krtInt32, 0, 0, false);
    // Built by the administrator, since a persistent table needs that right. Its file on disk then
    // shows whether a later build has deleted it.
    ASSERT_EQ(admin->TableBuild(false, u"Orders", {}, &dictionary, tsPersistent, false), 0u);
    struct Case {
        const char* What;
        TkrTableScope Scope;
        uint32_t Code;
    };
    // The two codes tell the reasons apart: tsTempGlobal is a scope a client may ask for and fails
    // on the user's rights, while the others are turned down as parameters.
    const Case cases[] = {
        {"global temporary", tsTempGlobal, DBIERR_NOTSUFFTABLERIGHTS},
        {"unnamed", tsTempUnnamed, DBIERR_INVALIDPARAM},
        {"out of range", static_cast<TkrTableScope>(4), DBIERR_INVALIDPARAM},
        {"far out of range", static_cast<TkrTableScope>(200), DBIERR_INVALIDPARAM},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(readWrite->TableBuild(true, u"Orders", {}, &dictionary, c.Scope, false), c.Code) << c.What;
        // A build refused only after its delete would return the right code and still have lost
        // the table, so the file is checked after every attempt.
        EXPECT_TRUE(std::filesystem::exists(Data.Path() / "Orders.kr1")) << c.What;
    }
    // A temporary table of the database shadows the persistent one and leaves it be; the user replaces
    // its own temporary table, and may not delete the persistent one.
    EXPECT_EQ(readWrite->TableBuild(true, u"Orders", {}, &dictionary, tsTempDatabase, false), 0u);
    // Now a temporary table is overwritten. The delete is judged by that table's own scope,
    // tsTempDatabase, which this user's read and write rights cover.
    EXPECT_EQ(readWrite->TableBuild(true, u"Orders", {}, &dictionary, tsTempDatabase, false), 0u);
    EXPECT_TRUE(std::filesystem::exists(Data.Path() / "Orders.kr1"));
    // While the temporary table exists, the name means that one. Once it is gone, Orders is the
    // persistent table again, and the next build is refused.
    EXPECT_EQ(readWrite->TableDelete(u"Orders", {}), 0u);  // its own temporary one
    EXPECT_EQ(readWrite->TableBuild(true, u"Orders", {}, &dictionary, tsPersistent, false),
              DBIERR_NOTSUFFTABLERIGHTS);
    EXPECT_TRUE(std::filesystem::exists(Data.Path() / "Orders.kr1"));
    // An administrator overwrites the persistent table with a global temporary one.
    EXPECT_EQ(admin->TableBuild(true, u"Orders", {}, &dictionary, tsTempGlobal, false), 0u);
    // The overwrite deleted the persistent table, which an administrator may do.
    EXPECT_FALSE(std::filesystem::exists(Data.Path() / "Orders.kr1"));
}

TEST_F(RightsTest, TheSessionGivesItsUserAndTablePasswords) {
    Admin->ModifyUser(u"ReadOnly")->AddTablePassword(u"", u"Orders", u"orders-pw");
    TkrAbstractDatabase* database = Database(u"ReadOnly", u"r");
    TkrAbstractSession* session = Sessions.back();
    Ref<IInterface> found;
    ASSERT_EQ(session->CreateInstanceFor(u"<Extenders>", CLSID_krSecurityExtender, nullptr,
                                         IkrSecurityExtender31000::IID, found),
              0);
    // Borrowed from found, which holds the reference until the test ends.
    auto* extender = static_cast<IkrSecurityExtender31000*>(found.get());
    ASSERT_TRUE(extender->GetLoggedInUser());
    EXPECT_EQ(extender->GetLoggedInUser()->GetUserName(), u"ReadOnly");
    EXPECT_FALSE(extender->GetLoggedInUser()->GetHasWriteAccess());
    EXPECT_TRUE(extender->GetSecurityMonitor());
    // Another class id is not answered.
    Ref<IInterface> none;
    EXPECT_EQ(session->CreateInstanceFor(u"<Extenders>", CLSID_krAbstractServerObject, nullptr,
                                         IkrSecurityExtender31000::IID, none),
              os::E_NOINTERFACE);
    // Starts with an entry to show that the stored passwords are added behind those already given,
    // not put in their place.
    std::vector<std::u16string> passwords{u"given"};
    const TkrNotifyArg args[] = {std::u16string_view(u"Sales"), std::u16string_view(u"Orders"),
                                 static_cast<void*>(&passwords)};
    // Sent as an after notice; the session's extender answers this action the same way before and
    // after.
    session->NotifyExtenders(eaBuildPasswords, false, args);
    EXPECT_EQ(passwords, (std::vector<std::u16string>{u"given", u"orders-pw"}));
    // The interface outlives the session's extender.
    session->Free();
    // Already freed, so it must leave the fixture's list too.
    Sessions.pop_back();
    (void)database;
    // The extender is gone and has detached itself, but the object holds its own reference to the
    // user and can still answer.
    EXPECT_EQ(extender->GetLoggedInUser()->GetUserName(), u"ReadOnly");
}

}  // namespace
}  // namespace kr
