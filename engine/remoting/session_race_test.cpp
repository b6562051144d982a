// A session, or one of its objects, freed from another connection while calls on it are under way: the
// calls keep what they use in memory until they are done and answer plainly, and everything freed still
// goes once the last call is out.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "engine/foundation/object_registry.h"
#include "engine/remoting/remoting_test_support.h"
#include "engine/remoting/statement_test_support.h"
#include "engine/server/engine_interface.h"
#include "engine/server/server_tasks.h"

namespace kr::test_remoting {
namespace {

class SessionRace : public DatabaseFixture {
  protected:
    SessionRace() {
        // The memory log is for one thread; these tests only read answers.
        Log->SetEnabled(false);
        Other->SetCommandHandler(Handler.get());
    }
    ~SessionRace() override { Other.reset(); }

    // A second connection to the same handler.
    TkrComponentOwned<HarnessTransport> Other = krNewComponent<HarnessTransport>();

    // Sends aMsg over the second connection until no other thread is inside the session; answers the
    // last answer's code.
    uint32_t OtherSends(TkrSessionID aSession, TkrMsgID aMsg, const std::string& aBody) {
        uint32_t error = 0;
        do {
            error = Other->Send(aSession, aMsg, aBody).Error;
        } while (error == DBIERR_REENTERED);
        return error;
    }
    // Removes aSession over the second connection, waiting out the calls inside it.
    uint32_t Remove(TkrSessionID aSession) {
        uint32_t removed = 0;
        do {
            removed = Handler->bchRemoveSession(Other.get(), aSession);
        } while (removed == DBIERR_REENTERED);
        return removed;
    }
};

// The objects of a session of their own, each with its id: a database on the test folder, a cursor on
// its table T, a statement and the task of an asynchronous record count.
struct SessionObjects {
    TkrSessionID Session = 0;
    uint32_t Db = 0, Cursor = 0, Statement = 0, Task = 0;
    std::vector<uint32_t> Ids() const { return {Session, Db, Cursor, Statement, Task}; }
};

TEST_F(SessionRace, AHeldSessionOutlivesItsFreeAndGoesWithTheHold) {
    const TkrSessionID id = Login(u"");
    TkrServerObjectHold<TkrAbstractSession> hold;
    ASSERT_EQ(TkrAbstractSession::AcquireByID(id, hold), 0u);
    const int32_t sessions = Engine->SessionCount();

    std::thread closer([&] { EXPECT_EQ(Handler->bchRemoveSession(Other.get(), id), 0u); });
    closer.join();
    // Freed, not yet destroyed: the held session refuses work and is no longer found.
    EXPECT_TRUE(hold->Destroying());
    EXPECT_EQ(Transport->Send(id, 0x143, {}).Error, DBIERR_INVALIDHNDL);
    TkrServerObjectHold<TkrAbstractSession> again;
    EXPECT_EQ(TkrAbstractSession::AcquireByID(id, again), DBIERR_INVALIDHNDL);
    EXPECT_FALSE(again);
    EXPECT_NE(TkrObjectRegistry::Instance().Find(id), nullptr);

    hold.Reset();
    EXPECT_EQ(TkrObjectRegistry::Instance().Find(id), nullptr);
    EXPECT_LE(Engine->SessionCount(), sessions);
}

// A task held by a call (task calls take no session lock) outlives the cleanup of its failed session,
// which frees the session's other tasks all the same; the task goes with its hold, the session with its
// own, given back after.
TEST_F(SessionRace, AHeldTaskOutlivesItsSessionsCleanupWhichFreesTheRest) {
    const TkrSessionID id = Login(u"");
    TkrServerObjectHold<TkrAbstractSession> session;
    ASSERT_EQ(TkrAbstractSession::AcquireByID(id, session), 0u);
    const uint32_t other = TkrServerDoNothingTaskInfo::CreateFinished(session.get(), 1)->RemoteID();
    const uint32_t held = TkrServerDoNothingTaskInfo::CreateFinished(session.get(), 2)->RemoteID();
    TkrServerObjectHold<TkrAbstractTaskInfo> task;
    ASSERT_EQ(TkrAbstractServerObject::AcquireByID(id, held, task), 0u);

    Handler->bchSessionFailed(Other.get(), id);
    EXPECT_EQ(Handler->bchRemoveSession(Other.get(), id), 0u);
    EXPECT_TRUE(task->Destroying());
    EXPECT_EQ(TkrObjectRegistry::Instance().Find(other), nullptr) << "the cleanup went on past the held task";
    EXPECT_EQ(session->TaskInfoCount(), 1);
    EXPECT_EQ(Transport->Send(id, 0x501, Body().U32(held)).Error, DBIERR_INVALIDHNDL);

    task.Reset();
    EXPECT_EQ(TkrObjectRegistry::Instance().Find(held), nullptr);
    EXPECT_EQ(session->TaskInfoCount(), 0);
    EXPECT_NE(TkrObjectRegistry::Instance().Find(id), nullptr);
    session.Reset();
    EXPECT_EQ(TkrObjectRegistry::Instance().Find(id), nullptr);
}

// Calls on a session over one connection while another connection removes it, many rounds. Each call
// answers what it answers on a quiet session, "another thread is inside", "cancelled" or "invalid
// handle"; nothing touches the freed session
// (the sanitizer builds of this program catch that).
TEST_F(SessionRace, CallsWhileAnotherConnectionRemovesTheSession) {
    const struct Call {
        TkrMsgID Msg;
        std::string Body;
    } calls[] = {
        {0x143, {}},                                                      // PasswordRemoveAll
        {0x1F0, Body().U32(2000)},                                        // SetTimeout
        {0x1F5, Tagged([](TkrWriter& w) { w.WriteString(u"Colour"); })},  // OptionGet
        {0x131, Body().U8(setEncryptionEngines)},                         // GetRegisteredClassList
        {0x1F7, {}},                                                      // OptionList
    };
    // What each call answers on a quiet session.
    uint32_t quiet[std::size(calls)];
    for (size_t i = 0; i < std::size(calls); ++i) {
        quiet[i] = Send(calls[i].Msg, calls[i].Body).Error;
        ASSERT_NE(quiet[i], DBIERR_INVALIDHNDL) << std::hex << calls[i].Msg;
    }
    constexpr int kRounds = 200;
    for (int round = 0; round < kRounds; ++round) {
        const TkrSessionID id = Login(u"");
        std::atomic<bool> started{false};
        std::thread caller([&] {
            for (int i = 0;; ++i) {
                const size_t k = static_cast<size_t>(i) % std::size(calls);
                const Call& call = calls[k];
                const uint32_t error = Transport->Send(id, call.Msg, call.Body).Error;
                started.store(true);
                if (error == DBIERR_INVALIDHNDL) return;
                ASSERT_TRUE(error == quiet[k] || error == DBIERR_REENTERED ||
                            error == DBIERR_KR_GENERALTIMEOUT)
                    << std::hex << call.Msg << " answered " << std::dec << error;
            }
        });
        while (!started.load()) std::this_thread::yield();
        // Every other round the connection drops first (the session fails, then goes).
        if (round % 2 == 1) Handler->bchSessionFailed(Other.get(), id);
        uint32_t removed = 0;
        do {
            removed = Handler->bchRemoveSession(Other.get(), id);
        } while (removed == DBIERR_REENTERED);
        EXPECT_TRUE(removed == 0 || removed == DBIERR_INVALIDHNDL) << removed;
        caller.join();
        EXPECT_EQ(TkrObjectRegistry::Instance().Find(id), nullptr) << "round " << round;
    }
}

// Calls on a cursor, a statement, a database and a task over one connection while another connection
// frees one of them, its database or their session, many rounds. Each call answers what it answers on a
// quiet session, "another thread is inside", "cancelled" or "invalid handle"; nothing touches a freed
// object (the sanitizer builds of this program catch that), and everything is gone with the session.
TEST_F(SessionRace, CallsOnObjectsWhileAnotherConnectionFreesThemOrTheirSession) {
    ASSERT_EQ(Send(0x211, BuildBody(u"T")).Error, 0u);
    const auto open = [&] {
        SessionObjects objects;
        objects.Session = Login(u"");
        Answer answer = Transport->Send(
            objects.Session, 0x121,
            Body().SStr("Path").SStr(Dir.Path().string()).U8(omReadWrite).U8(smShared).U32(5000));
        EXPECT_EQ(answer.Error, 0u);
        objects.Db = Le32(answer.Data);
        answer = Transport->Send(objects.Session, 0x231,
                                 Body().U32(objects.Db).SStr("T").U8(omReadWrite).U8(smShared).U32(0));
        EXPECT_EQ(answer.Error, 0u);
        objects.Cursor = static_cast<uint32_t>(ReplyReader(answer.Data)->ReadInteger());
        TkrAbstractDatabase* database = nullptr;
        EXPECT_EQ(TkrAbstractServerObject::LookupByID(objects.Session, objects.Db, database), 0u);
        objects.Statement =
            krNewServerObject<StandInStatement>(dynamic_cast<TkrSqlAbstractDatabase*>(database), 1000u)
                ->RemoteID();
        answer = Transport->Send(objects.Session, 0x3D2, Body().U32(objects.Cursor));
        EXPECT_EQ(answer.Error, 0u);
        objects.Task = Le32(answer.Data);
        return objects;
    };
    struct Call {
        TkrMsgID Msg;
        std::string Body;
    };
    const auto calls = [](const SessionObjects& aObjects) {
        const auto optionGet = [](uint32_t aID) {
            return Tagged([&](TkrWriter& w) {
                w.WriteInteger(static_cast<int32_t>(aID));
                w.WriteString(u"Colour");
            });
        };
        return std::vector<Call>{
            {0x301, Body().U32(aObjects.Cursor)},        // CursorSetToBegin
            {0x372, Body().U32(aObjects.Cursor)},        // CursorGetIndexID
            {0x3F5, optionGet(aObjects.Cursor)},         // CursorOptionGet
            {0x252, Body().U32(aObjects.Db)},            // DatabaseGetPath
            {0x223, Body().U32(aObjects.Db)},            // DatabaseTableGetList
            {0x2F0, Body().U32(aObjects.Db).U32(3000)},  // DatabaseSetTimeout
            {0x401, Tagged([&](TkrWriter& w) {           // StmtPrepare
                 w.WriteInteger(static_cast<int32_t>(aObjects.Statement));
                 w.WriteString(u"SELECT 1");
             })},
            {0x4F5, optionGet(aObjects.Statement)},  // StmtOptionGet
            {0x501, Body().U32(aObjects.Task)},      // TaskGetStatus
            {0x502, Body().U32(aObjects.Task)},      // TaskCancel
            {0x5F5, optionGet(aObjects.Task)},       // TaskOptionGet
        };
    };
    // What goes, over the second connection, while the calls run; the session goes after it in any case.
    const std::function<void(const SessionObjects&)> frees[] = {
        [&](const SessionObjects& o) { EXPECT_EQ(OtherSends(o.Session, 0x3FF, Body().U32(o.Cursor)), 0u); },
        [&](const SessionObjects& o) {
            EXPECT_EQ(OtherSends(o.Session, 0x4FF, Body().U32(o.Statement)), 0u);
        },
        [&](const SessionObjects& o) { EXPECT_EQ(OtherSends(o.Session, 0x5FF, Body().U32(o.Task)), 0u); },
        // With its cursor and statement.
        [&](const SessionObjects& o) { EXPECT_EQ(OtherSends(o.Session, 0x2FF, Body().U32(o.Db)), 0u); },
        // The connection drops: the session fails (its cleanup frees everything), then goes.
        [&](const SessionObjects& o) { Handler->bchSessionFailed(Other.get(), o.Session); },
        [](const SessionObjects&) {},
    };

    // What each call answers on a quiet session.
    std::vector<uint32_t> quiet;
    {
        const SessionObjects objects = open();
        for (const Call& call : calls(objects)) {
            quiet.push_back(Transport->Send(objects.Session, call.Msg, call.Body).Error);
            EXPECT_NE(quiet.back(), DBIERR_INVALIDHNDL) << std::hex << call.Msg;
        }
        EXPECT_EQ(Remove(objects.Session), 0u);
    }
    constexpr int kRounds = 200;
    for (int round = 0; round < kRounds; ++round) {
        const SessionObjects objects = open();
        const std::vector<Call> list = calls(objects);
        std::atomic<bool> started{false}, stop{false};
        std::thread caller([&] {
            for (size_t i = 0; !stop.load(); ++i) {
                const size_t k = i % list.size();
                const uint32_t error = Transport->Send(objects.Session, list[k].Msg, list[k].Body).Error;
                started.store(true);
                ASSERT_TRUE(error == quiet[k] || error == DBIERR_INVALIDHNDL || error == DBIERR_REENTERED ||
                            error == DBIERR_KR_GENERALTIMEOUT)
                    << std::hex << list[k].Msg << " answered " << std::dec << error << " in round " << round;
            }
        });
        while (!started.load()) std::this_thread::yield();
        frees[static_cast<size_t>(round) % std::size(frees)](objects);
        const uint32_t removed = Remove(objects.Session);
        EXPECT_TRUE(removed == 0 || removed == DBIERR_INVALIDHNDL) << removed;
        stop.store(true);
        caller.join();
        for (const uint32_t id : objects.Ids())
            EXPECT_EQ(TkrObjectRegistry::Instance().Find(id), nullptr) << "round " << round << " id " << id;
    }
}

// Tasks take no session lock, so their options have a lock of their own: two connections setting
// options of one task at once both get theirs in (the thread sanitizer build catches a race).
TEST_F(SessionRace, TwoConnectionsSetOptionsOfOneTaskAtOnce) {
    ASSERT_EQ(Send(0x211, BuildBody(u"T")).Error, 0u);
    const Answer opened = Send(0x231, Body().U32(Db).SStr("T").U8(omReadWrite).U8(smShared).U32(0));
    ASSERT_EQ(opened.Error, 0u);
    const auto cursor = static_cast<uint32_t>(ReplyReader(opened.Data)->ReadInteger());
    const Answer counted = Send(0x3D2, Body().U32(cursor));
    ASSERT_EQ(counted.Error, 0u);
    const uint32_t task = Le32(counted.Data);
    const auto set = [&](HarnessTransport& aConnection, std::u16string_view aPrefix) {
        for (int i = 0; i < 300; ++i) {
            const std::string body = Tagged([&](TkrWriter& w) {
                w.WriteInteger(static_cast<int32_t>(task));
                w.WriteString(std::u16string(aPrefix) + os::IntToStr(i % 10));
                w.WriteString(os::IntToStr(i));
            });
            EXPECT_EQ(aConnection.Send(Session, 0x5F4, body).Error, 0u);
        }
    };
    std::thread other([&] { set(*Other, u"B"); });
    set(*Transport, u"A");
    other.join();
    const Answer listed =
        Send(0x5F7, Tagged([&](TkrWriter& w) { w.WriteInteger(static_cast<int32_t>(task)); }));
    ASSERT_EQ(listed.Error, 0u);
    ReplyReader reader(listed.Data);
    int count = 0;
    reader->ReadListBegin();
    while (!reader->EndOfList()) {
        reader->ReadAnsiString();
        ++count;
    }
    EXPECT_EQ(count, 20) << "ten names from each connection";
}

}  // namespace
}  // namespace kr::test_remoting
