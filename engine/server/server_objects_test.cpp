#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "engine/dictionary/data_dictionary.h"
#include "engine/dictionary/mapper_descriptors.h"
#include "engine/foundation/component_info.h"
#include "engine/foundation/event_log_test_support.h"
#include "engine/foundation/object_registry.h"
#include "engine/foundation/plugin_base.h"
#include "engine/server/engine_extenders.h"
#include "engine/server/name_rules.h"
#include "engine/server/option_cache.h"
#include "engine/server/server_tasks.h"
#include "engine/server/server_test_engine.h"
#include "engine/server/simple_monitor.h"
#include "engine/storage/deadline.h"
#include "platform/stream.h"

namespace kr {
namespace {

using namespace testing_engine;

// An extender that counts what it is told and can veto one action.
class CountingExtender : public TkrBaseEngineExtender {
  public:
    CountingExtender(TkrBaseEngineMonitor* aMonitor, TkrExtendableServerObject* aObject,
                     TkrEngineActions aActions, TkrEngineAction aVetoed = eaStatementGetParams,
                     uint32_t aVeto = 0)
        : TkrBaseEngineExtender(aMonitor, aObject, aActions), fVetoed(aVetoed), fVeto(aVeto) {}
    uint32_t Notify(TkrEngineAction aAction, bool aBefore, TkrNotifyArgs) override {
        ++Calls[aAction];
        (void)aBefore;
        return aAction == fVetoed ? fVeto : 0;
    }
    int Calls[krEngineActionCount] = {};

  private:
    TkrEngineAction fVetoed;
    uint32_t fVeto;
};

// A started monitor that attaches one counting extender to each new cursor, vetoing creation when asked.
class CursorMonitor : public TkrBaseEngineMonitor {
  public:
    using TkrBaseEngineMonitor::TkrBaseEngineMonitor;
    void ExtendableObjectCreated(TkrExtendableServerObject* aObject) override {
        if (dynamic_cast<TkrAbstractCursor*>(aObject) == nullptr) return;
        Last = new CountingExtender(this, aObject, Actions, eaCreate, VetoCreate);
    }
    TkrEngineActions Actions = 0;
    uint32_t VetoCreate = 0;
    CountingExtender* Last = nullptr;
};

class ServerObjectsTest : public ::testing::Test {
  protected:
    ServerObjectsTest() {
        Engine->Open();
        Engine->SetState(krsStarted);
        EXPECT_EQ(0u, Engine->SessionOpen(Session, u"alice", u"", u"10.0.0.1", 0));
    }
    ~ServerObjectsTest() override { Engine->SetState(krsInactive); }

    TkrAbstractDatabase* OpenDatabase(TkrAbstractSession* aSession,
                                      TkrAbstractTransContext* aContext = nullptr) {
        TkrAbstractDatabase* db = nullptr;
        EXPECT_EQ(0u, aSession->DatabaseOpen(db, u"Path", u"/tmp", aContext, omReadWrite, smShared, 0));
        return db;
    }

    TkrComponentOwned<TestEngine> Engine = krNewComponent<TestEngine>();
    TkrAbstractSession* Session = nullptr;
};

TEST_F(ServerObjectsTest, LookupByIdAnswersOnlyLiveObjectsOfTheSessionAndClass) {
    TkrAbstractDatabase* db = OpenDatabase(Session);
    TkrAbstractCursor* cursor = nullptr;
    ASSERT_EQ(0u, db->CursorOpen(cursor, u"t", u"", omReadWrite, smShared, 0, false));
    TkrAbstractSession* other = nullptr;
    ASSERT_EQ(0u, Engine->SessionOpen(other, u"bob", u"", u"", 0));

    TkrAbstractCursor* found = nullptr;
    EXPECT_EQ(0u, TkrAbstractCursor::LookupByID(Session->RemoteID(), cursor->RemoteID(), found));
    EXPECT_EQ(cursor, found);
    EXPECT_EQ(DBIERR_INVALIDHNDL,
              TkrAbstractCursor::LookupByID(other->RemoteID(), cursor->RemoteID(), found));
    EXPECT_EQ(nullptr, found);
    EXPECT_EQ(DBIERR_INVALIDHNDL, TkrAbstractCursor::LookupByID(Session->RemoteID(), db->RemoteID(), found));
    EXPECT_EQ(DBIERR_INVALIDHNDL, TkrAbstractCursor::LookupByID(Session->RemoteID(), 0xDEADBEEF, found));
    TkrAbstractSession* session = nullptr;
    EXPECT_EQ(0u, TkrAbstractSession::LookupByID(Session->RemoteID(), session));
    EXPECT_EQ(Session, session);

    const TkrBaseID closedId = cursor->RemoteID();
    EXPECT_EQ(0u, cursor->Close());
    EXPECT_EQ(DBIERR_INVALIDHNDL, TkrAbstractCursor::LookupByID(Session->RemoteID(), closedId, found));
    EXPECT_EQ(0u, other->Close());
}

// A freed object leaves the registry of live objects in one step, its own entry and no other: each
// close takes exactly one entry out, and the objects still open stay found.
TEST_F(ServerObjectsTest, FreeingAnObjectTakesExactlyItsEntryOutOfTheRegistry) {
    TkrAbstractDatabase* db = OpenDatabase(Session);
    std::vector<TkrAbstractCursor*> cursors(3, nullptr);
    for (TkrAbstractCursor*& cursor : cursors)
        ASSERT_EQ(0u, db->CursorOpen(cursor, u"t", u"", omReadWrite, smShared, 0, false));
    const std::size_t registered = TkrObjectRegistry::Instance().Count();
    for (std::size_t i = 0; i < cursors.size(); ++i) {
        const TkrBaseID id = cursors[i]->RemoteID();
        ASSERT_EQ(0u, cursors[i]->Close());
        EXPECT_EQ(registered - i - 1, TkrObjectRegistry::Instance().Count());
        TkrAbstractCursor* found = nullptr;
        EXPECT_EQ(DBIERR_INVALIDHNDL, TkrAbstractCursor::LookupByID(Session->RemoteID(), id, found));
        for (std::size_t j = i + 1; j < cursors.size(); ++j) {
            EXPECT_EQ(0u, TkrAbstractCursor::LookupByID(Session->RemoteID(), cursors[j]->RemoteID(), found));
            EXPECT_EQ(cursors[j], found);
        }
    }
}

TEST_F(ServerObjectsTest, OptionsInheritAlongTheOptionsParents) {
    TkrAbstractDatabase* db = OpenDatabase(Session);
    TkrAbstractCursor* cursor = nullptr;
    ASSERT_EQ(0u, db->CursorOpen(cursor, u"t", u"", omReadWrite, smShared, 0, false));
    ASSERT_EQ(0u, Session->OptionSet(u"Color", u"blue"));
    ASSERT_EQ(0u, db->OptionSet(u"Size", u"3"));
    ASSERT_EQ(0u, cursor->OptionSet(u"Own", u"x"));

    std::u16string value = u"stale";
    EXPECT_EQ(0u, cursor->OptionGetEffective(u"COLOR", value));  // through database and transaction context
    EXPECT_EQ(u"blue", value);
    EXPECT_EQ(DBIERR_OBJNOTFOUND, cursor->OptionGet(u"Color", value));
    EXPECT_EQ(u"", value);
    os::StringList list;
    EXPECT_EQ(0u, cursor->OptionListEffective(list));
    EXPECT_EQ(2, list.Count());  // own and the direct parent's, not the session's
    EXPECT_EQ(u"3", list.Values(u"Size"));

    EXPECT_EQ(0u, cursor->OptionSet(u"Own", u""));  // an empty value removes
    EXPECT_EQ(DBIERR_OBJNOTFOUND, cursor->OptionClear(u"Own"));
    EXPECT_EQ(DBIERR_OBJNOTFOUND, cursor->OptionClear(u"Missing"));

    ASSERT_EQ(0u, Session->OptionSet(u"ALLOWSYSTEMTABLEACCESS", u"1"));
    EXPECT_FALSE(db->adGetExplicitAllowSystem());
    ASSERT_EQ(0u, db->OptionSet(u"ALLOWSYSTEMTABLEACCESS", u"1"));
    EXPECT_TRUE(db->adGetExplicitAllowSystem());
}

// A cached option of an object that inherits its value is read through the thread's kept value of the
// parent: it must follow every change the count sees (the parent's option, the object's own, another
// parent), keep the answer's code, and stay right when more names and parents pass than the thread keeps.
TEST_F(ServerObjectsTest, InheritedOptionReadsFollowEveryChange) {
    TkrAbstractDatabase* db = OpenDatabase(Session);
    TkrAbstractDatabase* other = OpenDatabase(Session);
    TkrAbstractCursor *first = nullptr, *second = nullptr, *elsewhere = nullptr;
    ASSERT_EQ(0u, db->CursorOpen(first, u"t", u"", omReadWrite, smShared, 0, false));
    ASSERT_EQ(0u, db->CursorOpen(second, u"u", u"", omReadWrite, smShared, 0, false));
    ASSERT_EQ(0u, other->CursorOpen(elsewhere, u"v", u"", omReadWrite, smShared, 0, false));
    ASSERT_EQ(0u, db->OptionSet(u"Mode", u"a"));
    ASSERT_EQ(0u, other->OptionSet(u"Mode", u"z"));
    const auto read = [](TkrExtendableServerObject& aObject, std::u16string& aValue) {
        TkrCachedOption option(u"Mode");  // a new one: as each new statement has
        std::u16string_view value;
        const uint32_t code = option.GetInherited(aObject, value);
        aValue = value;
        return code;
    };
    std::u16string value;
    EXPECT_EQ(0u, read(*first, value));
    EXPECT_EQ(u"a", value);
    EXPECT_EQ(0u, read(*second, value));  // the thread's kept value of db
    EXPECT_EQ(u"a", value);
    EXPECT_EQ(0u, read(*elsewhere, value));  // another parent: its own value
    EXPECT_EQ(u"z", value);

    TkrCachedOption kept(u"Mode");  // one that lives on, as a statement's does between executions
    std::u16string_view view;
    EXPECT_EQ(0u, kept.GetInherited(*first, view));
    EXPECT_EQ(u"a", view);
    ASSERT_EQ(0u, db->OptionSet(u"Mode", u"b"));
    EXPECT_EQ(0u, kept.GetInherited(*first, view));
    EXPECT_EQ(u"b", view);
    EXPECT_EQ(0u, read(*second, value));
    EXPECT_EQ(u"b", value);
    ASSERT_EQ(0u, second->OptionSet(u"Mode", u"own"));
    EXPECT_EQ(0u, read(*second, value));
    EXPECT_EQ(u"own", value);
    EXPECT_EQ(0u, read(*first, value));
    EXPECT_EQ(u"b", value);
    ASSERT_EQ(0u, db->OptionClear(u"Mode"));
    EXPECT_EQ(DBIERR_OBJNOTFOUND, kept.GetInherited(*first, view));
    EXPECT_EQ(u"", view);
    EXPECT_EQ(DBIERR_OBJNOTFOUND, read(*first, value));  // the code is kept with the value

    // More names and parents than the thread keeps, read twice in turn.
    static const std::u16string kNames[] = {u"N0", u"N1", u"N2", u"N3", u"N4", u"N5"};
    for (int i = 0; i < 6; ++i) {
        ASSERT_EQ(0u, db->OptionSet(kNames[i], u"d" + kNames[i]));
        ASSERT_EQ(0u, other->OptionSet(kNames[i], u"o" + kNames[i]));
    }
    for (int pass = 0; pass < 2; ++pass)
        for (int i = 0; i < 6; ++i)
            for (TkrAbstractCursor* cursor : {first, elsewhere}) {
                TkrCachedOption option(kNames[i]);
                ASSERT_EQ(0u, option.GetInherited(*cursor, view));
                EXPECT_EQ(view, (cursor == first ? u"d" : u"o") + kNames[i]) << pass << i;
            }
}

// An object without options answers from its parents without its lock: one that gains, loses and regains
// its only option while another thread reads through it shows its own value or the inherited one, never
// anything else, and answers its own again once it holds it.
TEST_F(ServerObjectsTest, OptionReadsRacingTheFirstAndLastOptionSeeOneOfTheTwoValues) {
    TkrAbstractDatabase* db = OpenDatabase(Session);
    TkrAbstractCursor* cursor = nullptr;
    ASSERT_EQ(0u, db->CursorOpen(cursor, u"t", u"", omReadWrite, smShared, 0, false));
    ASSERT_EQ(0u, Session->OptionSet(u"Mode", u"inherited"));
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::thread reader([&] {
        while (!stop.load()) {
            std::u16string value;
            if (cursor->esoOptionGetEffective(u"Mode", value) != 0 ||
                (value != u"own" && value != u"inherited"))
                wrong.fetch_add(1);
        }
    });
    for (int round = 0; round < 2000; ++round) {
        ASSERT_EQ(0u, db->esoOptionSet(u"Mode", u"own"));
        ASSERT_EQ(0u, db->esoOptionClear(u"Mode"));
    }
    stop.store(true);
    reader.join();
    EXPECT_EQ(0, wrong.load());
    std::u16string value;
    ASSERT_EQ(0u, db->esoOptionSet(u"Mode", u"own"));
    EXPECT_EQ(0u, cursor->OptionGetEffective(u"Mode", value));
    EXPECT_EQ(u"own", value);
    ASSERT_EQ(0u, db->OptionClear(u"Mode"));
    EXPECT_EQ(0u, cursor->OptionGetEffective(u"Mode", value));
    EXPECT_EQ(u"inherited", value);
}

TEST_F(ServerObjectsTest, ExtendersHearOnlyTheirActionsAndAVetoedCreateFailsConstruction) {
    auto monitor = krNewComponent<CursorMonitor>();
    monitor->SetServerEngine(Engine.get());
    monitor->SetState(krsStarted);
    monitor->Actions = krEngineActionBit(eaRecordInsert);
    TkrAbstractDatabase* db = OpenDatabase(Session);
    TkrAbstractCursor* cursor = nullptr;
    ASSERT_EQ(0u, db->CursorOpen(cursor, u"t", u"", omReadWrite, smShared, 0, false));
    CountingExtender* extender = monitor->Last;
    ASSERT_NE(nullptr, extender);
    EXPECT_EQ(0u, cursor->RecordInsert(krltNoLock, nullptr));
    EXPECT_EQ(2, extender->Calls[eaRecordInsert]);  // before and after
    EXPECT_EQ(0, extender->Calls[eaRecordGet]);
    EXPECT_EQ(0, extender->Calls[eaCreate]);

    // A monitor that vetoes eaCreate: construction fails with the veto code and nothing is left over.
    monitor->Actions = 0;
    monitor->VetoCreate = DBIERR_NOTSUFFTABLERIGHTS;
    const int32_t cursors = Engine->CursorCount();
    TkrAbstractCursor* vetoed = nullptr;
    EXPECT_THROW(db->CursorOpen(vetoed, u"t", u"", omReadWrite, smShared, 0, false), EkrBaseException);
    EXPECT_EQ(cursors, Engine->CursorCount());
    EXPECT_EQ(1, db->CursorCount());

    // Stopping the monitor frees its extenders; the cursor goes on without them.
    monitor->SetState(krsStopped);
    EXPECT_EQ(0, monitor->ExtenderCount());
    EXPECT_EQ(0, cursor->ExtenderCount());
    EXPECT_EQ(0u, cursor->RecordInsert(krltNoLock, nullptr));
    monitor->SetState(krsInactive);
}

// Records the databases it is told of when they are made, and every object it is told of when it goes
// (by then an object is no longer of its own class).
class DatabaseWatcher : public TkrBaseEngineMonitor {
  public:
    using TkrBaseEngineMonitor::TkrBaseEngineMonitor;
    void ExtendableObjectCreated(TkrExtendableServerObject* aObject) override {
        if (dynamic_cast<TkrAbstractDatabase*>(aObject) != nullptr) Created.push_back(aObject);
    }
    void ExtendableObjectDestroyed(TkrExtendableServerObject* aObject) override {
        Destroyed.push_back(aObject);
    }
    bool HeardDestroyed(const void* aObject) const {
        return std::count(Destroyed.begin(), Destroyed.end(), aObject) == 1;
    }
    std::vector<void*> Created, Destroyed;
};

// The notices of new and freed objects reach every started monitor the engine lists, a monitor that
// came after the object included, and none once it has left the engine; one that comes back hears again.
TEST_F(ServerObjectsTest, MonitorsHearCreationAndDestructionWhileTheEngineListsThem) {
    TkrAbstractDatabase* before = OpenDatabase(Session);
    auto first = krNewComponent<DatabaseWatcher>();
    first->SetServerEngine(Engine.get());
    first->SetState(krsStarted);
    EXPECT_EQ(0u, before->Close());
    EXPECT_TRUE(first->HeardDestroyed(before));
    first->Destroyed.clear();  // the next database may take the same address

    TkrAbstractDatabase* heard = OpenDatabase(Session);
    EXPECT_EQ(std::vector<void*>{heard}, first->Created);
    EXPECT_EQ(0u, heard->Close());
    EXPECT_TRUE(first->HeardDestroyed(heard));

    first->SetState(krsInactive);
    first->SetServerEngine(nullptr);
    first->Created.clear();
    first->Destroyed.clear();
    EXPECT_EQ(0u, OpenDatabase(Session)->Close());
    EXPECT_TRUE(first->Created.empty());
    EXPECT_TRUE(first->Destroyed.empty());

    auto second = krNewComponent<DatabaseWatcher>();
    second->SetServerEngine(Engine.get());
    second->SetState(krsStarted);
    TkrAbstractDatabase* again = OpenDatabase(Session);
    EXPECT_EQ(0u, again->Close());
    EXPECT_EQ(std::vector<void*>{again}, second->Created);
    EXPECT_TRUE(second->HeardDestroyed(again));
    second->SetState(krsInactive);
}

TEST_F(ServerObjectsTest, DatabasesOwnOrInheritTransactionContexts) {
    TkrAbstractDatabase* own = OpenDatabase(Session);
    ASSERT_NE(nullptr, own->OwnedTransContext());
    EXPECT_EQ(own->OwnedTransContext(), own->TransContext());
    own->SetTimeout(1234);
    EXPECT_EQ(1234u, own->OwnedTransContext()->Timeout());

    TkrAbstractTransContext* shared = nullptr;
    ASSERT_EQ(0u, Session->TransContextCreate(shared, 0));
    TkrAbstractDatabase* a = OpenDatabase(Session, shared);
    TkrAbstractDatabase* b = OpenDatabase(Session, shared);
    EXPECT_EQ(nullptr, a->OwnedTransContext());
    EXPECT_EQ(2, shared->AttachedDatabaseCount());
    EXPECT_EQ(0u, shared->Close());
    ASSERT_NE(nullptr, a->OwnedTransContext());
    ASSERT_NE(nullptr, b->OwnedTransContext());
    EXPECT_NE(a->TransContext(), b->TransContext());
}

TEST_F(ServerObjectsTest, FreeingADatabaseFreesStatementsBeforeCursors) {
    TkrAbstractDatabase* db = OpenDatabase(Session);
    TkrAbstractCursor* cursor = nullptr;
    TkrAbstractStatement* statement = nullptr;
    ASSERT_EQ(0u, db->CursorOpen(cursor, u"t", u"", omReadWrite, smShared, 0, false));
    ASSERT_EQ(0u, db->StatementAlloc(statement, 0));
    EXPECT_EQ(1, Engine->StatementCount());
    FreedOrder().clear();
    EXPECT_EQ(0u, db->Close());
    EXPECT_EQ((std::vector<std::string>{"statement", "cursor"}), FreedOrder());
    EXPECT_EQ(0, Engine->CursorCount());
    EXPECT_EQ(0, Engine->DatabaseCount());

    // With auto-free, the last cursor takes its database along.
    TkrAbstractDatabase* auto_db = OpenDatabase(Session);
    auto_db->SetCursorAutoFree(true);
    ASSERT_EQ(0u, auto_db->CursorOpen(cursor, u"t", u"", omReadWrite, smShared, 0, false));
    EXPECT_EQ(1, Engine->DatabaseCount());
    EXPECT_EQ(0u, cursor->Close());
    EXPECT_EQ(0, Engine->DatabaseCount());
}

TEST_F(ServerObjectsTest, StoppingTheEngineFreesSessionsNewestFirst) {
    TkrAbstractSession* second = nullptr;
    ASSERT_EQ(0u, Engine->SessionOpen(second, u"bob", u"", u"", 0));
    OpenDatabase(second);
    TkrAbstractSession* third = nullptr;
    ASSERT_EQ(0u, Engine->SessionOpen(third, u"carol", u"", u"", 0));
    EXPECT_EQ(3, Engine->SessionCount());
    os::StringList captions;
    Engine->GetStatsCaptions(captions);
    const int n = captions.Count();
    ASSERT_GE(n, 5);
    EXPECT_EQ(u"Sessions", captions[n - 5]);
    EXPECT_EQ(u"Databases", captions[n - 4]);
    EXPECT_EQ(u"Transaction Contexts", captions[n - 3]);
    EXPECT_EQ(u"Cursors", captions[n - 2]);
    EXPECT_EQ(u"Statements", captions[n - 1]);
    FreedOrder().clear();
    Engine->SetState(krsStopped);
    EXPECT_EQ((std::vector<std::string>{"session carol", "session bob", "session alice"}), FreedOrder());
    EXPECT_EQ(0, Engine->SessionCount());
    EXPECT_EQ(0, Engine->DatabaseCount());
    EXPECT_EQ(0, Engine->TransContextCount());
}

// A session killed while a thread is inside it is not freed under that thread: the thread finishes, and
// its leaving cleans up and frees the session.
TEST_F(ServerObjectsTest, ASessionIsNeverFreedUnderAThreadInsideIt) {
    TkrAbstractDatabase* db = OpenDatabase(Session);
    Ref<IkrSimpleLock> lock(Session->SessionLock());
    std::atomic<bool> inside{false};
    std::atomic<bool> leave{false};
    std::thread worker([&] {
        lock->Lock();
        inside.store(true);
        while (!leave.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::u16string value;
        db->esoOptionGet(u"x", value);  // the database must still be there
        uint32_t result = 0;
        lock->Unlock(result);
    });
    while (!inside.load()) std::this_thread::yield();
    TkrSimpleLock* simple = Session->SimpleLock();
    // The wait for the cleanup would give up long before the worker leaves; the session must survive it.
    std::thread stopper([&] { Engine->SetState(krsStopped); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(simple->WaitForCleanup(0));
    leave.store(true);
    worker.join();
    stopper.join();
    EXPECT_TRUE(simple->WaitForCleanup(0));
    EXPECT_EQ(0, Engine->SessionCount());
    EXPECT_EQ(0, Engine->DatabaseCount());
}

// Freeing a session with a thread inside hands its end to that thread; whatever the freeing thread
// still does to the session (leaving the engine's list) comes before the hand-over, never after the last
// thread out may have freed it. (A sanitizer shows the use after the free; the hook shows it in any build.)
TEST_F(ServerObjectsTest, AFreeHandedToTheLastThreadOutDoesNotTouchTheSessionAfterwards) {
    Ref<IkrSimpleLock> lock(Session->SessionLock());
    std::atomic<bool> inside{false}, leave{false}, left{false};
    std::thread worker([&] {
        lock->Lock();
        inside.store(true);
        while (!leave.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        uint32_t result = 0;
        lock->Unlock(result);
        left.store(true);
    });
    while (!inside.load()) std::this_thread::yield();
    bool freedUnderTheFree = false;
    static_cast<TestSession*>(Session)->GiveUpWaitingForCleanup = true;
    static_cast<TestSession*>(Session)->OnRemoveFromServerEngine = [&] {
        // Let the thread inside leave, and give it the time to free the session if it may.
        leave.store(true);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!left.load() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        for (const std::string& entry : FreedOrder())
            freedUnderTheFree = freedUnderTheFree || entry == "session alice";
        return !freedUnderTheFree;
    };
    FreedOrder().clear();
    Session->Free();
    worker.join();
    EXPECT_TRUE(left.load());
    EXPECT_FALSE(freedUnderTheFree);
    EXPECT_EQ(std::vector<std::string>{"session alice"}, FreedOrder());
    EXPECT_EQ(0, Engine->SessionCount());
}

TEST_F(ServerObjectsTest, SimpleMonitorHandlerThatRaisesVetoesTheInsert) {
    auto monitor = krNewComponent<TkrSimpleMonitor>();
    monitor->SetServerEngine(Engine.get());
    monitor->SetState(krsStarted);
    monitor->AttachTo = krAttachToBit(katCursor);
    int calls = 0;
    int actions = 0;
    monitor->OnAction = [&](TkrSimpleMonitorExtender*, TkrEngineAction, bool, TkrNotifyArgs) { ++actions; };
    monitor->OnRecordInsert = [&](TkrSimpleMonitorExtender*, bool aBefore, TkrLockType, PkrByteArray) {
        ++calls;
        if (aBefore && calls > 2) throw EkrBaseException(DBIERR_NOTSUFFTABLERIGHTS);
    };
    TkrAbstractDatabase* db = OpenDatabase(Session);
    TkrAbstractCursor* cursor = nullptr;
    ASSERT_EQ(0u, db->CursorOpen(cursor, u"t", u"", omReadWrite, smShared, 0, false));
    EXPECT_EQ(0u, cursor->RecordInsert(krltNoLock, nullptr));
    EXPECT_EQ(2, calls);
    EXPECT_EQ(DBIERR_NOTSUFFTABLERIGHTS, cursor->RecordInsert(krltNoLock, nullptr));
    EXPECT_EQ(1, static_cast<TestCursor*>(cursor)->Inserted);
    EXPECT_GE(actions, 4);  // eaCreate and the inserts
    // Databases are not attached to.
    EXPECT_EQ(0, db->ExtenderCount());
    monitor->SetState(krsInactive);
}

// The record and restructure events receive the arguments the engine notifies, in their own types.
TEST_F(ServerObjectsTest, SimpleMonitorEventsCarryTheActionArguments) {
    auto monitor = krNewComponent<TkrSimpleMonitor>();
    uint8_t newRecord[4] = {}, oldRecord[4] = {};
    int64_t refNr = 7;
    std::vector<std::string> seen;
    monitor->OnRecordInsert = [&](TkrSimpleMonitorExtender*, bool, TkrLockType aLock, PkrByteArray aData) {
        EXPECT_EQ(aLock, krltWriteLock);
        EXPECT_EQ(aData, newRecord);
        seen.push_back("insert");
    };
    monitor->OnRecordModify = [&](TkrSimpleMonitorExtender*, bool, PkrByteArray aNew, PkrByteArray aOld,
                                  bool aReleaseLock) {
        EXPECT_EQ(aNew, newRecord);
        EXPECT_EQ(aOld, oldRecord);
        EXPECT_TRUE(aReleaseLock);
        seen.push_back("modify");
    };
    TkrTableMapperDescriptor fieldMap;
    TkrDataDictionary dictionary;
    monitor->OnTableRestructure = [&](TkrSimpleMonitorExtender*, bool, const std::u16string& aName,
                                      TkrDataDictionary* aDictionary,
                                      TkrBaseTableMapperDescriptor* aFieldMap) {
        EXPECT_EQ(aName, u"Orders");
        EXPECT_EQ(aDictionary, &dictionary);
        EXPECT_EQ(aFieldMap, &fieldMap);
        seen.push_back("restructure");
    };
    const TkrNotifyArg insert[] = {static_cast<int32_t>(krltWriteLock), static_cast<void*>(newRecord),
                                   static_cast<void*>(&refNr)};
    EXPECT_EQ(0u, monitor->Dispatch(nullptr, eaRecordInsert, true, insert));
    const TkrNotifyArg modify[] = {static_cast<void*>(newRecord), static_cast<void*>(oldRecord), true,
                                   static_cast<void*>(&refNr)};
    EXPECT_EQ(0u, monitor->Dispatch(nullptr, eaRecordModify, false, modify));
    TkrTableScope scope = tsPersistent;
    const TkrNotifyArg restructure[] = {u"Orders", static_cast<TkrObject*>(&dictionary),
                                        static_cast<TkrObject*>(&fieldMap), static_cast<void*>(&scope)};
    EXPECT_EQ(0u, monitor->Dispatch(nullptr, eaTableRestructure, true, restructure));
    EXPECT_EQ(seen, (std::vector<std::string>{"insert", "modify", "restructure"}));
}

class CountingNotifier : public TkrInterfacedObject, public IkrSessionNotifier {
  public:
    os::HRESULT QueryInterface(const os::Guid& aIID, IInterface** aObj) noexcept override {
        return TkrInterfacedObject::QueryInterface(aIID, aObj);
    }
    int32_t AddRef() noexcept override { return TkrInterfacedObject::AddRef(); }
    int32_t Release() noexcept override { return TkrInterfacedObject::Release(); }
    void Disconnected() override { ++Calls; }
    int Calls = 0;

  protected:
    IInterface* ioFindInterface(const os::Guid& aIID) noexcept override {
        if (aIID == IkrSessionNotifier::IID) return static_cast<IkrSessionNotifier*>(this);
        return TkrInterfacedObject::ioFindInterface(aIID);
    }
};

// Threads asking at once all get the one object; freeing the session tells its listeners once.
TEST_F(ServerObjectsTest, SessionNotificationsAreMadeOnceAndToldWhenTheSessionGoes) {
    TkrAbstractSession* other = nullptr;
    ASSERT_EQ(0u, Engine->SessionOpen(other, u"bob", u"", u"", 0));
    std::vector<IkrSessionNotifications*> got(8, nullptr);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < got.size(); ++i)
        threads.emplace_back([&, i]() { got[i] = other->SessionNotifications(); });
    for (std::thread& thread : threads) thread.join();
    ASSERT_NE(got[0], nullptr);
    for (IkrSessionNotifications* each : got) EXPECT_EQ(each, got[0]);
    EXPECT_NE(Session->SessionNotifications(), got[0]);

    Ref<CountingNotifier> notifier = krMakeRef<CountingNotifier>();
    EXPECT_FALSE(got[0]->AddNotifier(Ref<IkrSessionNotifier>(notifier.get())).IsNull());
    EXPECT_EQ(notifier->Calls, 0);
    other->Free();
    EXPECT_EQ(notifier->Calls, 1);
}

TEST_F(ServerObjectsTest, InstanceRequestsRouteAlongTheObjectTree) {
    TkrAbstractDatabase* db = OpenDatabase(Session);
    TkrAbstractCursor* cursor = nullptr;
    ASSERT_EQ(0u, db->CursorOpen(cursor, u"t", u"", omReadWrite, smShared, 0, false));
    Ref<IInterface> found;
    ASSERT_EQ(os::S_OK, cursor->CreateInstanceFor(u"<Self>", CLSID_krAbstractServerObject, nullptr,
                                                  IkrAbstractServerObject41100::IID, found));
    EXPECT_EQ(static_cast<IInterface*>(static_cast<IkrAbstractServerObject41100*>(cursor)), found.get());
    ASSERT_EQ(os::S_OK, cursor->CreateInstanceFor(u"<Session>.<Self>", CLSID_krAbstractServerObject, nullptr,
                                                  IkrAbstractServerObject41100::IID, found));
    EXPECT_EQ(static_cast<IInterface*>(static_cast<IkrAbstractServerObject41100*>(Session)), found.get());
    ASSERT_EQ(os::S_OK, cursor->CreateInstanceFor(u"<Database>.<TransContext>", CLSID_krAbstractServerObject,
                                                  nullptr, IkrAbstractServerObject41100::IID, found));
    EXPECT_EQ(static_cast<IInterface*>(static_cast<IkrAbstractServerObject41100*>(db->TransContext())),
              found.get());
    EXPECT_EQ(os::E_NOINTERFACE,
              cursor->CreateInstanceFor(u"<Extenders>", CLSID_krAbstractServerObject, nullptr,
                                        IkrAbstractServerObject41100::IID, found));
}

// A cursor over a dictionary with BLOB fields whose BLOBs live in memory.
class BlobCursor : public TestCursor {
  public:
    BlobCursor(TkrAbstractDatabase* aDatabase) : TestCursor(aDatabase, 0) {
        TkrFieldsDescriptor& fields = Dictionary.FieldsDescriptor();
        fields.AddField(u"ID", u"", krtInt32, 0, 0, false);
        fields.AddField(u"Memo", u"", krtBlobMemo, 0, 0, false);
        fields.AddField(u"Wide", u"", krtBlobWideMemo, 0, 0, false);
        fields.AddField(u"Data", u"", krtBlob, 0, 0, false);
    }
    TkrBaseTableDescriptor* acGetTableDescriptor() override { return &Dictionary; }
    uint32_t BlobCreate(int32_t, int64_t& aBlobNr) override {
        aBlobNr = ++fLastBlob;
        Blobs[aBlobNr];
        return 0;
    }
    uint32_t BlobDelete(int32_t, int64_t aBlobNr) override {
        return Blobs.erase(aBlobNr) == 1 ? 0 : DBIERR_INVALIDBLOBHANDLE;
    }
    uint32_t BlobRead(int32_t, int64_t aBlobNr, uint32_t aOffset, uint32_t aLen, os::Stream& aStream,
                      bool) override {
        const std::string& blob = Blobs.at(aBlobNr);
        aStream.WriteBuffer(blob.data() + aOffset, aLen);
        return 0;
    }
    uint32_t BlobWrite(int32_t, int64_t aBlobNr, uint32_t aOffset, uint32_t aLen,
                       const void* aData) override {
        std::string& blob = Blobs.at(aBlobNr);
        if (blob.size() < aOffset + aLen) blob.resize(aOffset + aLen);
        blob.replace(aOffset, aLen, static_cast<const char*>(aData), aLen);
        return 0;
    }
    uint32_t BlobTruncate(int32_t, int64_t aBlobNr, uint32_t aLength) override {
        Blobs.at(aBlobNr).resize(aLength);
        return 0;
    }
    uint32_t BlobGetLength(int32_t, int64_t aBlobNr, uint32_t& aLength, bool) override {
        auto found = Blobs.find(aBlobNr);
        if (found == Blobs.end()) return DBIERR_INVALIDBLOBHANDLE;
        aLength = static_cast<uint32_t>(found->second.size());
        return 0;
    }

    TkrDataDictionary Dictionary;
    std::map<int64_t, std::string> Blobs;

  private:
    int64_t fLastBlob = 0;
};

TEST_F(ServerObjectsTest, BlobFieldsReadAndWriteAsVariants) {
    TkrAbstractDatabase* db = OpenDatabase(Session);
    auto* cursor = krNewServerObject<BlobCursor>(db);
    TkrFieldsDescriptor& fields = cursor->Dictionary.FieldsDescriptor();
    PkrByteArray record = cursor->RecordBufferAlloc();
    constexpr int32_t kMemo = 1, kWide = 2, kData = 3;
    for (int32_t field : {kMemo, kWide, kData})
        EXPECT_TRUE(cursor->GetFieldAsVariantSelf(record, field).IsNull());

    cursor->SetFieldAsVariantSelf(record, kWide, os::Variant(u"h\u00E9llo"));
    cursor->SetFieldAsVariantSelf(record, kMemo, os::Variant(u"abc"));
    cursor->SetFieldAsVariantSelf(record, kData, os::Variant::FromBytes({1, 0, 255}));
    EXPECT_EQ(3u, cursor->Blobs.size());
    EXPECT_EQ(u"h\u00E9llo", cursor->GetFieldAsVariantSelf(record, kWide).AsString());
    EXPECT_EQ(u"abc", cursor->GetFieldAsVariantSelf(record, kMemo).AsString());
    EXPECT_EQ((std::vector<uint8_t>{1, 0, 255}), cursor->GetFieldAsVariantSelf(record, kData).AsBytes());
    bool isNull = true;
    int64_t wideBlob = 0;
    fields.GetRecordField(kWide, record, isNull, &wideBlob);
    ASSERT_FALSE(isNull);
    EXPECT_EQ(10u, cursor->Blobs.at(wideBlob).size());  // two bytes a character

    // A BLOB of length 0 reads as Null.
    cursor->Blobs.at(wideBlob).clear();
    EXPECT_TRUE(cursor->GetFieldAsVariantSelf(record, kWide).IsNull());
    // An empty text deletes the BLOB and nulls the field.
    cursor->SetFieldAsVariantSelf(record, kMemo, os::Variant(u""));
    fields.GetRecordField(kMemo, record, isNull, nullptr);
    EXPECT_TRUE(isNull);
    EXPECT_EQ(2u, cursor->Blobs.size());
    EXPECT_TRUE(cursor->GetFieldAsVariantSelf(record, kMemo).IsNull());
    // A BLOB step that fails raises its code.
    int64_t dataBlob = 0;
    fields.GetRecordField(kData, record, isNull, &dataBlob);
    cursor->Blobs.erase(dataBlob);
    try {
        cursor->GetFieldAsVariantSelf(record, kData);
        ADD_FAILURE() << "a missing BLOB was read";
    } catch (const EkrBaseException& e) {
        EXPECT_EQ(DBIERR_INVALIDBLOBHANDLE, e.GetErrorCode());
    }
    cursor->RecordBufferFree(record);
    EXPECT_EQ(0u, cursor->Close());
}

TEST_F(ServerObjectsTest, InstanceRequestsByNameReachTheEnginesDependents) {
    auto first = krNewComponent<TkrSimpleMonitor>();
    first->SetName(u"First");
    first->SetServerEngine(Engine.get());
    auto second = krNewComponent<TkrSimpleMonitor>();
    second->SetName(u"Second");
    second->SetServerEngine(Engine.get());
    auto infoOf = [](TkrComponent& aComponent) {
        Ref<IInterface> info = aComponent.krcGetComponentInfo();
        IInterface* typed = nullptr;
        EXPECT_EQ(os::S_OK, info->QueryInterface(IkrComponentInfo31000::IID, &typed));
        return Ref<IInterface>::Adopt(typed);
    };
    Ref<IInterface> found;
    ASSERT_EQ(os::S_OK, Session->CreateInstanceFor(u"second", CLSID_krComponentInfo, nullptr,
                                                   IkrComponentInfo31000::IID, found));
    EXPECT_EQ(infoOf(*second).get(), found.get());
    // An empty name asks every dependent until one answers.
    ASSERT_EQ(os::S_OK, Session->CreateInstanceFor(u"", CLSID_krComponentInfo, nullptr,
                                                   IkrComponentInfo31000::IID, found));
    EXPECT_TRUE(found.get() == infoOf(*first).get() || found.get() == infoOf(*second).get());
    EXPECT_EQ(os::E_NOINTERFACE, Session->CreateInstanceFor(u"Third", CLSID_krComponentInfo, nullptr,
                                                            IkrComponentInfo31000::IID, found));
    EXPECT_EQ(nullptr, found.get());
    // Only the engine's own dependents are asked, not what depends on them.
    auto log = krNewComponent<test_support::MemoryLog>();
    log->SetName(u"Far");
    first->SetEventLog(log.get());
    EXPECT_EQ(os::E_NOINTERFACE, Session->CreateInstanceFor(u"Far", CLSID_krComponentInfo, nullptr,
                                                            IkrComponentInfo31000::IID, found));
    ASSERT_EQ(os::S_OK, Session->CreateInstanceFor(u"<ServerEngine>", CLSID_krComponentInfo, nullptr,
                                                   IkrComponentInfo31000::IID, found));
    EXPECT_EQ(infoOf(*Engine).get(), found.get());
}

// --- Name rules ---

TEST(NameRules, TemporaryScopes) {
    struct Case {
        const char16_t* name;
        bool statement, database, global;
    } cases[] = {
        {u"#a", true, false, false},   {u"##a", false, true, false},    {u"###a", false, false, true},
        {u"<ab>", false, false, true}, {u"####a", false, false, false}, {u"#", false, false, false},
        {u"##", false, false, false},  {u"###", false, false, false},   {u"<>", false, false, false},
        {u"a", false, false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.statement, krTableNameIsTempStatement(c.name)) << std::string(c.name, c.name + 5);
        EXPECT_EQ(c.database, krTableNameIsTempDatabase(c.name));
        EXPECT_EQ(c.global, krTableNameIsTempGlobal(c.name));
    }
}

TEST(NameRules, ChecksAnswerCodesWithTheirTexts) {
    EXPECT_EQ(DBIERR_INVALIDTABLENAME, krCheckValidRootTableName(u"t:c", false, false));
    EXPECT_EQ(u"Invalid table name. Child name separators \":\" are not allowed.",
              EkrBaseException(DBIERR_INVALIDTABLENAME).GetProcessedErrorString());
    struct Case {
        uint32_t (*check)(std::u16string_view);
        const char16_t* name;
        uint32_t expected;
    } cases[] = {
        {[](std::u16string_view n) { return krCheckValidTableName(n, false, false); }, u"t:c", 0},
        {[](std::u16string_view n) { return krCheckValidTableName(n, false, false); }, u"t:..:c", 0},
        {[](std::u16string_view n) { return krCheckValidTableName(n, true, false); }, u"",
         DBIERR_NOSUCHTABLE},
        {[](std::u16string_view n) { return krCheckValidTableName(n, false, false); }, u"",
         DBIERR_INVALIDTABLENAME},
        {[](std::u16string_view n) { return krCheckValidRootTableName(n, true, false); }, u"",
         DBIERR_NOSUCHTABLE},
        {[](std::u16string_view n) { return krCheckValidRootTableName(n, false, false); }, u"<ab>", 0},
        {[](std::u16string_view n) { return krCheckValidRootTableName(n, false, false); }, u"<>",
         DBIERR_INVALIDTABLENAME},
        {[](std::u16string_view n) { return krCheckValidRootTableName(n, false, false); }, u"$x",
         DBIERR_INVALIDTABLENAME},
        {[](std::u16string_view n) { return krCheckValidRootTableName(n, false, true); }, u"$x", 0},
        {[](std::u16string_view n) { return krCheckValidTableName(n, false, false); }, u"t:$c", 0},
        {[](std::u16string_view n) { return krCheckValidAliasName(n, false); }, u"$a", 0},
        {[](std::u16string_view n) { return krCheckValidAliasName(n, false); }, u"a*",
         DBIERR_INVALIDALIASNAME},
        {[](std::u16string_view n) { return krCheckValidAliasName(n, true); }, u"", DBIERR_UNKNOWNDB},
        {[](std::u16string_view n) { return krCheckValidStoredProcName(n, false); }, u"", DBIERR_INVALIDNAME},
        {[](std::u16string_view n) { return krCheckValidStoredProcName(n, true); }, u"", DBIERR_OBJNOTFOUND},
    };
    for (const Case& c : cases) EXPECT_EQ(c.expected, c.check(c.name)) << std::string(c.name, c.name + 3);

    // An empty name of an existing table: 10024 with its own text, not the identifier check's.
    EXPECT_EQ(DBIERR_NOSUCHTABLE, krCheckValidTableName(u"", true, false));
    EXPECT_EQ(u"Table does not exist.", EkrBaseException(DBIERR_NOSUCHTABLE).GetProcessedErrorString());
    EXPECT_EQ(DBIERR_NOSUCHTABLE, krCheckValidRootTableName(u"", true, false));
    EXPECT_EQ(u"Table does not exist.", EkrBaseException(DBIERR_NOSUCHTABLE).GetProcessedErrorString());
    // 128 characters at most, for the root and for each child.
    const std::u16string longest(128, u'a');
    EXPECT_EQ(0u, krCheckValidRootTableName(longest, false, false));
    EXPECT_EQ(DBIERR_INVALIDTABLENAME, krCheckValidRootTableName(longest + u"a", false, false));
    EXPECT_EQ(0u, krCheckValidTableName(u"t:" + longest, false, false));
    EXPECT_EQ(DBIERR_INVALIDTABLENAME, krCheckValidTableName(u"t:" + longest + u"a", false, false));
}

// --- Tasks ---

// A task that counts to its total in steps until it is cancelled.
class CountingTask : public TkrServerTaskInfo {
  public:
    CountingTask(TkrAbstractSession* aSession, uint32_t aTotal) : TkrServerTaskInfo(aSession, aTotal, 0) {}
    void Execute() override {
        ttExecuteStarted();
        uint32_t code = 0;
        uint32_t done = 0;
        while (!Release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        for (; done < 1000; ++done)
            if (MakeSnapshot(done, done, 0)) {
                code = DBIERR_UPDATEABORT;
                break;
            }
        ttExecuteFinished(done, done, code);
    }
    std::atomic<bool> Release{false};
};

TEST_F(ServerObjectsTest, TaskProgressAndCancel) {
    auto* task = krNewServerObject<CountingTask>(Session, 40000000);
    EXPECT_FALSE(task->MakeSnapshot(20000000, 0, 0));
    bool completed = true;
    TkrTaskStatus status;
    EXPECT_EQ(0u, task->GetStatus(completed, status));
    EXPECT_FALSE(completed);
    EXPECT_EQ(50, status.tsPercentDone);

    task->StartThread();
    EXPECT_TRUE(task->Executing());
    EXPECT_EQ(0u, task->Cancel());
    EXPECT_EQ(0u, task->Cancel());
    EXPECT_EQ(0u, task->GetStatus(completed, status));
    EXPECT_TRUE(completed);
    EXPECT_EQ(DBIERR_UPDATEABORT, status.tsErrorCode);
    EXPECT_TRUE(task->Executing());  // the thread still winds down
    task->Release.store(true);
    EXPECT_EQ(0u, task->Close());  // waits for Execute, joins the thread

    auto* empty = krNewServerObject<CountingTask>(Session, 0);
    EXPECT_FALSE(empty->MakeSnapshot(5, 0, 0));
    EXPECT_EQ(0u, empty->GetStatus(completed, status));
    EXPECT_EQ(0, status.tsPercentDone);
    TkrServerDoNothingTaskInfo* done = TkrServerDoNothingTaskInfo::CreateFinished(Session, 7);
    EXPECT_EQ(0u, done->GetStatus(completed, status));
    EXPECT_TRUE(completed);
    EXPECT_EQ(100, status.tsPercentDone);
    EXPECT_EQ(2, Session->TaskInfoCount());
}

// A task with a member its Execute uses after the cancellation was seen; it records whether the task
// was destroyed before Execute returned.
std::atomic<bool> gTaskDestroyed{false};
std::atomic<bool> gTaskDestroyedDuringExecute{false};

class LingeringTask : public TkrServerTaskInfo {
  public:
    explicit LingeringTask(TkrAbstractSession* aSession) : TkrServerTaskInfo(aSession, 10, 0) {}
    ~LingeringTask() override { gTaskDestroyed = true; }
    void Execute() override {
        ttExecuteStarted();
        while (!MakeSnapshot(1, 1, 0)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (gTaskDestroyed) gTaskDestroyedDuringExecute = true;
        fTrail.push_back(1);
        ttExecuteFinished(1, 1, DBIERR_UPDATEABORT);
    }

  private:
    std::vector<int> fTrail;
};

TEST_F(ServerObjectsTest, FreeingARunningTaskWaitsForItsExecuteBeforeItsPartsGo) {
    auto* task = krNewServerObject<LingeringTask>(Session);
    task->StartThread();
    ASSERT_TRUE(task->Executing());
    EXPECT_EQ(0u, task->Close());  // cancels, waits for Execute, joins the thread
    EXPECT_TRUE(gTaskDestroyed.load());
    EXPECT_FALSE(gTaskDestroyedDuringExecute.load());
}

// Set once a SelfFreeingTask's memory went back, after every destructor of its bases ran.
std::atomic<bool> gSelfFreeingTaskGone{false};

// A task that its own thread frees before it reports its start (as its session's cleanup can).
class SelfFreeingTask : public TkrServerTaskInfo {
  public:
    explicit SelfFreeingTask(TkrAbstractSession* aSession) : TkrServerTaskInfo(aSession, 1, 0) {}
    void Execute() override { Close(); }  // nothing of the task is touched after this
    static void* operator new(std::size_t aSize) { return TkrServerTaskInfo::operator new(aSize); }
    static void operator delete(void* aP) noexcept {
        TkrServerTaskInfo::operator delete(aP);
        gSelfFreeingTaskGone = true;
    }
};

// StartThread must not wait on the task's memory once the thread may have freed it; a build with the
// address sanitizer shows the use after free otherwise.
TEST_F(ServerObjectsTest, ATaskFreedByItsOwnThreadBeforeItStartsLeavesStartThreadSound) {
    gSelfFreeingTaskGone = false;
    auto* task = krNewServerObject<SelfFreeingTask>(Session);
    task->StartThread();  // the event is never set: the wait runs out
    // The session outlives the task's destructors, which still read it after the task left its list.
    for (int i = 0; i < 200 && !gSelfFreeingTaskGone.load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(gSelfFreeingTaskGone.load());
    EXPECT_EQ(0, Session->TaskInfoCount());
}

// A task freed on its own thread whose destructor lingers before its bases' destructors, which read the
// session, run; it notes whether the session was still there when it went on.
std::atomic<bool> gLingeringSelfFreeInDestructor{false};
std::atomic<int> gSessionsSeenByLingeringSelfFree{-1};

class LingeringSelfFreeingTask : public TkrServerTaskInfo {
  public:
    LingeringSelfFreeingTask(TkrAbstractSession* aSession, TkrBaseServerEngine* aEngine)
        : TkrServerTaskInfo(aSession, 1, 0), fEngine(aEngine) {}
    void Execute() override {
        ttExecuteStarted();
        Close();
    }

  protected:
    ~LingeringSelfFreeingTask() override {
        gLingeringSelfFreeInDestructor = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        gSessionsSeenByLingeringSelfFree = fEngine->SessionCount();
    }

  private:
    TkrBaseServerEngine* fEngine;
};

// The engine's stop waits for the threads of tasks freed on themselves before it frees the sessions.
TEST_F(ServerObjectsTest, AnEngineStopLetsATaskFreedOnItsOwnThreadFinishBeforeItsSessionGoes) {
    gLingeringSelfFreeInDestructor = false;
    gSessionsSeenByLingeringSelfFree = -1;
    auto* task = krNewServerObject<LingeringSelfFreeingTask>(Session, Engine.get());
    task->StartThread();
    for (int i = 0; i < 200 && !gLingeringSelfFreeInDestructor.load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(gLingeringSelfFreeInDestructor.load());
    Engine->SetState(krsStopped);
    EXPECT_EQ(gSessionsSeenByLingeringSelfFree.load(), 1);
    EXPECT_EQ(Engine->SessionCount(), 0);
}

}  // namespace
}  // namespace kr
