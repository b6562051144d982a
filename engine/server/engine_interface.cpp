/*
 * Implements the common behaviour of the server's object tree: a session holds databases,
 * transaction contexts and tasks, and a database holds cursors and statements. Children link
 * themselves into intrusive lists of their parent in the constructor, under that list's padlock,
 * and leave them on destruction, while counters in the engine follow in AfterConstruction and
 * BeforeDestruction. Teardown starts with PrepareDestroy, which marks the session's lock
 * permanently failed and so leads to asCleanup: tasks are cancelled first, then databases and
 * contexts are stopped, then all are freed. The thread running the cleanup and the thread freeing
 * the session meet at asFreeState, and the later of the two deletes the session. Cursors convert
 * field values, blobs included, to and from variants, and turn expressions and callbacks into
 * filter descriptors.
 */
#include "engine/server/engine_interface.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <thread>

#include "engine/dictionary/data_dictionary.h"
#include "engine/dictionary/field_descriptors.h"
#include "engine/dictionary/simple_expression_filter.h"
#include "engine/dictionary/table_descriptors.h"
#include "engine/foundation/errors.h"
#include "engine/foundation/locales.h"
#include "engine/foundation/memory_stream.h"
#include "engine/foundation/plugin_base.h"
#include "engine/foundation/secure_wipe.h"
#include "engine/server/base_server_engine.h"
#include "engine/server/engine_extenders.h"
#include "engine/server/option_cache.h"
#include "engine/storage/deadline.h"
#include "engine/storage/intrusive_links.h"
#include "platform/codepage.h"
#include "platform/format.h"
#include "platform/string_list.h"

namespace kr {

namespace {

// Gives the address of one counter inside the engine, picked by member pointer. An object without
// an engine gets null, which the callers take as "do not count".
std::atomic<int32_t>* CounterOf(TkrBaseServerEngine* aEngine,
                                std::atomic<int32_t> TkrBaseServerEngine::*aCounter) {
    return aEngine != nullptr ? &(aEngine->*aCounter) : nullptr;
}

}  // namespace

// ---- TkrAbstractTaskInfo ----

TkrAbstractTaskInfo::TkrAbstractTaskInfo(TkrAbstractSession* aSession)
    : TkrLockedOptionsExtendableServerObject(aSession) {
    // The dead check and the append happen under one hold of the padlock, so the cleanup cannot
    // walk the list between them. When the check throws, the task is not linked yet, and C++ runs
    // no destructor of this class for a half-built object, so there is nothing to undo.
    std::lock_guard guard(aSession->asTaskInfosPadlock);
    aSession->asCheckNotDead();
    krLinkAppend(aSession->asTaskInfosHead, aSession->asTaskInfosTail, this,
                 &TkrAbstractTaskInfo::atiSessionNext, &TkrAbstractTaskInfo::atiSessionPrev);
}

// A task destroyed through asoDestroyInstance has left the list already and comes through
// atiUnlink a second time here, so krLinkRemove has to accept an element that is no longer linked.
TkrAbstractTaskInfo::~TkrAbstractTaskInfo() { atiUnlink(); }

void TkrAbstractTaskInfo::atiUnlink() noexcept {
    TkrAbstractSession* session = Session();
    std::lock_guard guard(session->asTaskInfosPadlock);
    krLinkRemove(session->asTaskInfosHead, session->asTaskInfosTail, this,
                 &TkrAbstractTaskInfo::atiSessionNext, &TkrAbstractTaskInfo::atiSessionPrev);
}

// Called on the task's own thread when its work is over, with the flag that says it runs. If
// asCleanup gave up waiting, the last task to get here carries the cleanup on. With A and B still
// running, A ends first, sees B and does nothing more; B then finds no task running and resumes.
void TkrAbstractTaskInfo::atiWorkEnded(std::atomic<bool>& aRunning) noexcept {
    TkrAbstractSession* session = Session();
    bool resume = false;
    {
        std::lock_guard guard(session->asTaskInfosPadlock);
        // Cleared under the padlock, so that asCleanup either counts this task as running and has
        // its wait flag seen below, or does not count it at all. The loop below does not skip this
        // task, so the flag must be down before it starts.
        aRunning.store(false);
        if (session->asCleanupWaitsForTasks) {
            bool others = false;
            for (TkrAbstractTaskInfo* t = session->asTaskInfosHead; t != nullptr; t = t->atiSessionNext)
                others = others || t->atiRunning();
            resume = !others;
            // Taking the flag down before the padlock is released lets one thread at most resume
            // the cleanup.
            if (resume) session->asCleanupWaitsForTasks = false;
        }
    }
    // The session stays: its cleanup, claimed and not done, is now this thread's alone.
    if (resume) session->asLock->ResumeCleanup();
}

// Leaves the session's list before the base class begins the destruction, so that a walk over the
// list does not meet a task that is on its way out.
void TkrAbstractTaskInfo::asoDestroyInstance() {
    atiUnlink();
    TkrExtendableServerObject::asoDestroyInstance();
}

// The cancel request goes out first. asCleanup calls this in each of its rounds while a task keeps
// running, so Cancel must bear being repeated.
void TkrAbstractTaskInfo::PrepareDestroy() {
    Cancel();
    TkrExtendableServerObject::PrepareDestroy();
}

// A name headed <TaskInfo> is meant for this object: the head is dropped and the root class is
// called by its qualified name, which bypasses the lookup in the extendable base. Other names go
// to that base whole. The other classes below follow the same pattern with their own heads.
os::HRESULT TkrAbstractTaskInfo::CreateInstanceFor(std::u16string_view aName, const os::Guid& aClassID,
                                                   IInterface* aOuter, const os::Guid& aIID,
                                                   Ref<IInterface>& aInterface) {
    std::u16string_view head, rest;
    krSplitInstanceName(aName, head, rest);
    if (os::CaseFoldEquals(head, u"<TaskInfo>"))
        return TkrAbstractServerObject::CreateInstanceFor(rest, aClassID, aOuter, aIID, aInterface);
    return TkrExtendableServerObject::CreateInstanceFor(aName, aClassID, aOuter, aIID, aInterface);
}

void TkrAbstractTaskInfo::GetExceptionData(IkrExceptionDataContainer& aContainer, bool aFlag) {
    TkrLockedOptionsExtendableServerObject::GetExceptionData(aContainer, aFlag);
    aContainer.AddValue(u"Session", Session() != nullptr ? Session()->UserName() : std::u16string());
}

// ---- TkrAbstractSession ----

TkrAbstractSession::TkrAbstractSession(TkrBaseServerEngine* aServerEngine, uint32_t aTimeout,
                                       std::u16string_view aUserName, std::u16string_view aPassword,
                                       std::u16string_view aConnectedFrom)
    : TkrAbstractTimeoutObject(nullptr, nullptr, nullptr, aTimeout),
      asServerEngine(aServerEngine),
      asConnectedSince(os::Now()),
      asUserName(aUserName),
      asPassword(aPassword),
      asConnectedFrom(aConnectedFrom) {
    // The lock is made in the body, after the initializers, because its callback needs this
    // session and asCreateStats reads the engine, user name and origin set there. The base class
    // was given no lock and receives this one through atoSetLock.
    Ref<TkrSimpleLock> lock =
        krMakeRef<TkrSimpleLock>([this](TkrSimpleLock* aSender) { asCleanup(aSender); }, asCreateStats());
    asHookInfo = std::make_unique<TkrExceptionHookInfo>();
    asHookInfo->ehiUserName = asUserName;
    asHookInfo->ehiConnectedFrom = asConnectedFrom;
    asHookInfo->ehiSessionID = RemoteID();
    // The lock gets a plain pointer to data the session owns. The destructor has to take it back
    // before asHookInfo is freed.
    lock->SetExceptionHookInfo(asHookInfo.get());
    asLock = lock.get();
    atoSetLock(Ref<IkrSimpleLock>(static_cast<IkrSimpleLock*>(lock.get())));
    if (asServerEngine != nullptr) {
        // Linking comes last, when the lock is in place, since other threads can find the session
        // through the engine's list from here on. asLinkedToEngine is set under the same padlock
        // that asRemoveFromServerEngine takes to clear it.
        std::lock_guard guard(asServerEngine->bseSessionsPadlock);
        krLinkAppend(asServerEngine->bseSessionsHead, asServerEngine->bseSessionsTail, this,
                     &TkrAbstractSession::asServerEngineNext, &TkrAbstractSession::asServerEnginePrev);
        asLinkedToEngine.store(true);
    }
}

// The notifications object hears of the end while the session is still whole, and the session's
// reference to it is given up last. The hook info is detached from the lock here because the
// member owning it is destroyed right after this body.
TkrAbstractSession::~TkrAbstractSession() {
    TkrSessionNotifications* notifications = asSessionNotifications.load(std::memory_order_acquire);
    if (notifications != nullptr) notifications->Disconnected();
    krSecureWipe(asPassword);
    asRemoveFromServerEngine();
    if (asLock != nullptr) asLock->SetExceptionHookInfo(nullptr);
    if (notifications != nullptr) notifications->Inner()->Release();
}

// Creates the notifications object on first use without a lock. Two threads may both build one;
// the exchange lets one win, and the loser releases its own and returns the winner's, which the
// failed exchange has loaded into current. The reference added here belongs to the session and is
// released in the destructor.
IkrSessionNotifications* TkrAbstractSession::SessionNotifications() {
    TkrSessionNotifications* current = asSessionNotifications.load(std::memory_order_acquire);
    if (current != nullptr) return current;
    auto* created = krNew<TkrSessionNotifications>(static_cast<IkrAbstractServerObject41100*>(this));
    created->Inner()->AddRef();
    if (asSessionNotifications.compare_exchange_strong(current, created, std::memory_order_acq_rel))
        return created;
    created->Inner()->Release();  // another thread installed its object first
    return current;
}

// Answers null when there is no engine or the engine keeps no session statistics; the lock is then
// created without a stats object.
TkrSessionStats* TkrAbstractSession::asCreateStats() {
    if (asServerEngine != nullptr && asServerEngine->bseGetKeepSessionStats()) return asDoCreateStats();
    return nullptr;
}

TkrSessionStats* TkrAbstractSession::asDoCreateStats() {
    return TkrSessionStats::Create(asUserName, asConnectedFrom);
}

// asLockedIncDone records that this session was counted, so BeforeDestruction subtracts once at
// most, and nothing if the session was never added.
void TkrAbstractSession::AfterConstruction() {
    TkrAbstractTimeoutObject::AfterConstruction();
    if (asServerEngine != nullptr) {
        asServerEngine->bseSessionCount.fetch_add(1);
        asLockedIncDone = true;
    }
}

// Both places that delete the session, asCleanup and asoDestroyInstance, report bseOrphanFreed
// afterwards, which balances the orphan announced at the end of this method.
void TkrAbstractSession::BeforeDestruction() {
    if (asLockedIncDone && asServerEngine != nullptr) asServerEngine->bseSessionCount.fetch_sub(1);
    asLockedIncDone = false;
    TkrAbstractTimeoutObject::BeforeDestruction();
    // From here the session counts as an orphan until it is destroyed, which a call still holding it may
    // do later than this Free: the engine waits for it before it goes.
    if (asServerEngine != nullptr) asServerEngine->bseSessionOrphaned();
}

// Can be called more than once: asoDestroyInstance calls it and the destructor calls it again. The
// first test is a shortcut without the padlock; the exchange under the padlock decides which
// caller really unlinks.
void TkrAbstractSession::asRemoveFromServerEngine() {
    if (asServerEngine == nullptr || !asLinkedToEngine.load()) return;
    bool empty;
    {
        std::lock_guard guard(asServerEngine->bseSessionsPadlock);
        if (!asLinkedToEngine.exchange(false)) return;
        krLinkRemove(asServerEngine->bseSessionsHead, asServerEngine->bseSessionsTail, this,
                     &TkrAbstractSession::asServerEngineNext, &TkrAbstractSession::asServerEnginePrev);
        empty = asServerEngine->bseSessionsHead == nullptr;
    }
    // Reached only by the caller whose removal emptied the list, and called with the padlock
    // released, so the engine may take it again in bseInactive.
    if (empty) asServerEngine->bseInactive();
}

void TkrAbstractSession::asFailed(bool aPermanent, bool aWait) {
    if (atoLock) atoLock->Failed(aPermanent, aWait);
}

// Ignored once destruction has begun, because PrepareDestroy marks the permanent failure itself.
// Unlike PrepareDestroy, this does not ask to wait for the cleanup.
void TkrAbstractSession::Failed(bool aPermanent) {
    if (!Destroying()) asFailed(aPermanent, false);
}

// Call this with the padlock of the list held and before linking into it; the guarantee described
// below rests on that. A failure that is not permanent passes the test.
void TkrAbstractSession::asCheckNotDead() {
    // The cleanup takes each list's padlock only after the permanent state is set: a member linked
    // before that is freed by the cleanup, one coming later sees the state here.
    if (atoLock && atoLock->IsFailedPermanent())
        throw EkrServerException(DBIERR_INVALIDHNDL, u"This session has been marked as permanently failed");
}

// Waits for the cleanup before the base class goes on, so the children are dealt with by the time
// asoDestroyInstance runs, except when the cleanup was left to tasks that still run.
void TkrAbstractSession::PrepareDestroy() {
    asFailed(true, true);
    TkrAbstractTimeoutObject::PrepareDestroy();
}

// Runs as the lock's callback once the session has failed for good. The order is fixed: stop the
// tasks, stop databases and contexts, free tasks, databases and contexts, report the end, and then
// decide who deletes the session.
void TkrAbstractSession::asCleanup(TkrSimpleLock* aSender) {
    // Tasks first: they may still be running on threads of their own (up to 20 rounds of asking).
    for (int round = 0; round < 20; ++round) {
        {
            std::lock_guard guard(asTaskInfosPadlock);
            bool running = false;
            for (TkrAbstractTaskInfo* t = asTaskInfosHead; t != nullptr; t = t->atiSessionNext)
                running = running || t->atiRunning();
            if (!running) break;
        }
        // The first round cancels at once; later rounds wait 100 ms before asking again. A task
        // that does not stop costs 19 x 100 ms plus 20 x 1 ms, about 1.9 seconds. No padlock is
        // held during the sleeps, as atiWorkEnded needs it to report the end of a task.
        if (round > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        {
            std::lock_guard guard(asTaskInfosPadlock);
            for (TkrAbstractTaskInfo* t = asTaskInfosHead; t != nullptr; t = t->atiSessionNext)
                t->PrepareDestroy();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // A task still running after that works inside its transactions on its own thread: failing the
    // session's contexts now would roll them back behind its back. The rest of the cleanup falls to the
    // last such task as its work ends (atiWorkEnded); until then the session and its objects stay.
    int32_t running = 0;
    TkrBaseServerEngine* const engine = asServerEngine;  // read before the last task may resume
    {
        // Counting and setting the wait flag share one hold of the padlock. A task that ends
        // before it is not counted, and one that ends after it finds the flag set, so the cleanup
        // can neither be dropped nor carried on twice.
        std::lock_guard guard(asTaskInfosPadlock);
        for (TkrAbstractTaskInfo* t = asTaskInfosHead; t != nullptr; t = t->atiSessionNext)
            if (t->atiRunning()) ++running;
        asCleanupWaitsForTasks = running > 0;
    }
    if (running > 0) {
        // Nothing of the session is touched after the padlock: the last task may resume the cleanup
        // at once. The engine outlives its sessions.
        if (engine != nullptr)
            if (TkrBaseLog* log = engine->EventLog())
                log->WriteString(u"Session cleanup: " + os::IntToStr(running) +
                                     u" task(s) still running after being cancelled; the last of them "
                                     u"to end finishes the cleanup",
                                 0, lpWarn, csDefault, 0, BIAS_UNSPECIFIED);
        return;
    }
    {
        // Everything is told to stop before anything is freed. A database passes the call on to
        // its cursors, its statements and the context it owns.
        std::lock_guard guard(asDatabasesPadlock);
        for (TkrAbstractDatabase* d = asDatabasesHead; d != nullptr; d = d->adSessionNext)
            d->PrepareDestroy();
    }
    {
        // Rolls back each context by way of Failed. A context owned by a database can be prepared
        // a second time here, so PrepareDestroy has to be repeatable.
        std::lock_guard guard(asTransContextsPadlock);
        for (TkrAbstractTransContext* t = asTransContextsHead; t != nullptr; t = t->atcSessionNext)
            t->PrepareDestroy();
    }
    {
        // A task leaves the list as its destruction begins, which a remote call holding the task leaves
        // to its hold (the call holds the session as well, which stays until then): the walk goes on past
        // such a task.
        std::lock_guard guard(asTaskInfosPadlock);
        // Goes from the newest task to the oldest. The predecessor is read before Free, because
        // the task may no longer exist afterwards.
        for (TkrAbstractTaskInfo* task = asTaskInfosTail; task != nullptr;) {
            TkrAbstractTaskInfo* prior = task->atiSessionPrev;
            task->Free();
            task = prior;
        }
    }
    {
        // Databases go before contexts: a context destroyed while databases are still attached
        // would create a new context for each of them. The padlock is held while the database's
        // destructor takes it again on this thread, so it must be re-entrant.
        std::lock_guard guard(asDatabasesPadlock);
        while (TkrAbstractDatabase* database = asDatabasesTail) {
            database->Free();
            // A database leaves this list in its destructor. If Free did not destroy it, the tail
            // is unchanged, and without this test the loop would run forever on the same element.
            if (asDatabasesTail == database) break;
        }
    }
    {
        std::lock_guard guard(asTransContextsPadlock);
        while (TkrAbstractTransContext* context = asTransContextsTail) {
            context->Free();
            if (asTransContextsTail == context) break;
        }
    }
    asCleanedUp.store(true);
    // Has to come before the exchange on asFreeState: from that point the thread in
    // asoDestroyInstance may delete the session at any moment.
    if (aSender != nullptr) aSender->SetFailedCleanupDone();
    // When the session's end was left to the last thread out, that thread is this one.
    if (asFreeState.exchange(kFreeCleanedUp) == kFreeOrphaned) {
        TkrBaseServerEngine* engine = asServerEngine;
        delete this;
        if (engine != nullptr) engine->bseOrphanFreed();
    }
}

void TkrAbstractSession::asoDestroyInstance() {
    // PrepareDestroy waited for the cleanup. When a thread is still inside the session, freeing it now
    // would pull its objects from under that thread: the last thread out frees it instead. Everything
    // this thread does to the session comes before that hand-over (leaving the engine's list; it counts
    // as an orphan since BeforeDestruction), since the last thread out may free it the moment it is
    // handed over.
    TkrBaseServerEngine* engine = asServerEngine;
    asRemoveFromServerEngine();
    if (asFreeState.exchange(kFreeOrphaned) == kFreeCleanedUp) {
        // No thread inside (or the last one has left already): this thread frees it.
        delete this;
        if (engine != nullptr) engine->bseOrphanFreed();
    }
}

// The older of the two sides sets the limit: a client at version 3 and a server at version 4 work
// at 3.
int32_t TkrAbstractSession::asoGetMinVersion() { return std::min(ClientVersion(), ServerVersion()); }

// The client info is read back after each option set, whichever name was given, so that exception
// reports carry the current text. The result returned is that of the set itself; the outcome of
// the read is not reported.
uint32_t TkrAbstractSession::OptionSet(std::u16string_view aName, std::u16string_view aValue) {
    const uint32_t result = TkrAbstractTimeoutObject::OptionSet(aName, aValue);
    std::u16string info;
    TkrLockedOptionsExtendableServerObject::esoOptionGet(u"_CurrentClientInfo", info);
    if (asHookInfo) asHookInfo->ehiClient = info;
    return result;
}

void TkrAbstractSession::asWipePassword() noexcept { krSecureWipe(asPassword); }

// Answers false whenever a step yields nothing: session not authenticated, no security extender,
// no logged-in user. Only a user flagged both as user and as administrator gives true.
bool TkrAbstractSession::IsAdministrator() {
    if (!Authenticated()) return false;
    // The security monitor's extender knows the session's logged-in user and its rights.
    Ref<IInterface> found;
    // The cast below relies on the interface asked for here being the one it casts to; the two
    // have to be changed together.
    if (esoCreateInstance(CLSID_krSecurityExtender, nullptr, IkrSecurityExtender31000::IID, found) < 0 ||
        !found)
        return false;
    Ref<IkrLoggedInUser31000> user = static_cast<IkrSecurityExtender31000*>(found.get())->GetLoggedInUser();
    return user && user->GetIsUser() && user->GetIsAdmin();
}

// Decides how much aAsking may see of this session. Without a security monitor everyone gets the
// full details; with one, just the session itself and administrators do. A null aAsking on a
// secured engine gets the one hidden line.
void TkrAbstractSession::GetUserInfoFor(os::StringList& aStrings, TkrAbstractSession* aAsking) {
    bool monitorStarted = false;
    const bool secured =
        asServerEngine != nullptr && asServerEngine->bseSecurityMonitor(monitorStarted) != nullptr;
    if (!secured || aAsking == this || (aAsking != nullptr && aAsking->IsAdministrator())) {
        GetUserInfo(aStrings);
        return;
    }
    aStrings.Add(u"another session" + kreCustomInfo(u"Session.Hidden", u"1"));
}

// Builds one to three lines, each joining readable text with named values from kreCustomInfo. The
// first line is present in every case, the second says user or anonymous, and the third appears
// when the origin is known. The password is not among them.
void TkrAbstractSession::GetUserInfo(os::StringList& aStrings) {
    const std::u16string since = os::FormatDateTime(u"yyyy-mm-dd hh:nn:ss", asConnectedSince);
    aStrings.Add(kreCustomInfo(u"Session.ID", os::IntToStr(RemoteID())) + u"Connected since: " + since +
                 kreCustomInfo(u"Session.ConnectedSince", since));
    if (!asUserName.empty()) {
        aStrings.Add(u"Username: " + asUserName + u" [" +
                     (Authenticated() ? u"authenticated" : u"not authenticated") + u"]" +
                     kreCustomInfo(u"Session.UserName", asUserName) +
                     kreCustomInfo(u"Session.Authenticated", Authenticated() ? u"1" : u"0"));
    } else {
        aStrings.Add(u"anonymous User" + kreCustomInfo(u"Session.UserName", u""));
    }
    if (!asConnectedFrom.empty())
        aStrings.Add(u"Connected from: " + asConnectedFrom +
                     kreCustomInfo(u"Session.ConnectedFrom", asConnectedFrom));
}

int32_t TkrAbstractSession::DatabaseCount() {
    int32_t n = 0;
    ForEachDatabase([&](TkrAbstractDatabase*) { ++n; });
    return n;
}

// The counts are snapshots: the padlock is released on return, so the number may be out of date by
// the time the caller uses it.
int32_t TkrAbstractSession::TransContextCount() {
    std::lock_guard guard(asTransContextsPadlock);
    int32_t n = 0;
    for (auto* t = asTransContextsHead; t != nullptr; t = t->atcSessionNext) ++n;
    return n;
}

int32_t TkrAbstractSession::TaskInfoCount() {
    std::lock_guard guard(asTaskInfosPadlock);
    int32_t n = 0;
    for (auto* t = asTaskInfosHead; t != nullptr; t = t->atiSessionNext) ++n;
    return n;
}

// With aFlag false the report stops at the plain values and leaves these lists alone. With true it
// adds the class names of databases, contexts and tasks, numbered from [0] in list order.
void TkrAbstractSession::GetExceptionData(IkrExceptionDataContainer& aContainer, bool aFlag) {
    TkrAbstractTimeoutObject::GetExceptionData(aContainer, aFlag);
    aContainer.AddValue(u"ServerEngine",
                        asServerEngine != nullptr ? asServerEngine->krcGetDisplayName() : std::u16string());
    aContainer.AddValue(u"UserName", asUserName);
    aContainer.AddValue(u"Authenticated", Authenticated());
    aContainer.AddValue(u"ConnectedFrom", asConnectedFrom);
    aContainer.AddValue(u"CleanedUp", CleanedUp());
    if (!aFlag) return;
    Ref<IkrExceptionDataContainer> databases = aContainer.AddContainer(u"Databases");
    int index = 0;
    ForEachDatabase([&](TkrAbstractDatabase* aDatabase) {
        databases->AddValue(u"[" + os::IntToStr(index++) + u"]", std::u16string(aDatabase->ClassName()));
    });
    Ref<IkrExceptionDataContainer> contexts = aContainer.AddContainer(u"TransContexts");
    {
        // The scope lets go of this padlock before the one for the tasks is taken, so the two are
        // not held together here.
        std::lock_guard guard(asTransContextsPadlock);
        index = 0;
        for (auto* t = asTransContextsHead; t != nullptr; t = t->atcSessionNext)
            contexts->AddValue(u"[" + os::IntToStr(index++) + u"]", std::u16string(t->ClassName()));
    }
    Ref<IkrExceptionDataContainer> tasks = aContainer.AddContainer(u"TaskInfos");
    std::lock_guard guard(asTaskInfosPadlock);
    index = 0;
    for (auto* t = asTaskInfosHead; t != nullptr; t = t->atiSessionNext)
        tasks->AddValue(u"[" + os::IntToStr(index++) + u"]", std::u16string(t->ClassName()));
}

// ---- TkrAbstractTransContext ----

TkrAbstractTransContext::TkrAbstractTransContext(TkrAbstractSession* aSession, uint32_t aTimeout)
    : TkrBaseTransContext(aSession, Ref<IkrSimpleLock>(aSession->SessionLock()), aTimeout) {
    // Linked under the same rule as a task: check and append in one hold. The context works under
    // the session's lock, handed to the base class above, and has none of its own.
    std::lock_guard guard(aSession->asTransContextsPadlock);
    aSession->asCheckNotDead();
    krLinkAppend(aSession->asTransContextsHead, aSession->asTransContextsTail, this,
                 &TkrAbstractTransContext::atcSessionNext, &TkrAbstractTransContext::atcSessionPrev);
}

// Without an engine there is no counter, atcLockedIncDone is not set, and BeforeDestruction
// subtracts nothing. Databases, cursors and statements keep their counts in the same way.
void TkrAbstractTransContext::AfterConstruction() {
    TkrBaseTransContext::AfterConstruction();
    if (auto* counter = CounterOf(asoGetServerEngine(), &TkrBaseServerEngine::bseTransContextCount)) {
        counter->fetch_add(1);
        atcLockedIncDone = true;
    }
}

void TkrAbstractTransContext::BeforeDestruction() {
    if (atcLockedIncDone)
        if (auto* counter = CounterOf(asoGetServerEngine(), &TkrBaseServerEngine::bseTransContextCount))
            counter->fetch_sub(1);
    atcLockedIncDone = false;
    TkrBaseTransContext::BeforeDestruction();
}

// The mark is set before the rollback, so whoever looks at atcFailed while the rollback runs
// already sees a failed context.
void TkrAbstractTransContext::Failed() {
    atcFailed.store(true);
    atcForceRollback();
}

void TkrAbstractTransContext::PrepareDestroy() {
    TkrBaseTransContext::PrepareDestroy();
    Failed();
}

// The rollback comes first, while the databases are still attached. It may have run before through
// PrepareDestroy, so atcForceRollback must accept a context with nothing left to roll back.
TkrAbstractTransContext::~TkrAbstractTransContext() {
    atcForceRollback();
    TkrAbstractSession* session = Session();
    {
        std::lock_guard guard(session->asTransContextsPadlock);
        krLinkRemove(session->asTransContextsHead, session->asTransContextsTail, this,
                     &TkrAbstractTransContext::atcSessionNext, &TkrAbstractTransContext::atcSessionPrev);
    }
    // Each database that used this context gets one of its own.
    std::lock_guard guard(atcDatabasesPadlock);
    while (TkrAbstractDatabase* database = atcDatabasesHead) {
        // Takes atcDatabasesPadlock again, held just above, so that padlock must be re-entrant
        // too. It also removes the head of the list, which is what moves the loop forward, even
        // when no new context can be created.
        database->UnlinkFromTransContext();
        TkrAbstractTransContext* own = nullptr;
        const uint32_t result = session->TransContextCreate(own, database->Timeout());
        // On failure this database is left without a context, and the loop carries on with the
        // next one. A result of 0 with no object counts as a failure as well.
        if (result != 0 || own == nullptr) continue;
        // The database owns the new context from here: its destructor frees it and timeout changes
        // are passed on to it.
        database->adOwnedTransContext = own;
        database->LinkToTransContext(own);
    }
}

os::HRESULT TkrAbstractTransContext::CreateInstanceFor(std::u16string_view aName, const os::Guid& aClassID,
                                                       IInterface* aOuter, const os::Guid& aIID,
                                                       Ref<IInterface>& aInterface) {
    std::u16string_view head, rest;
    krSplitInstanceName(aName, head, rest);
    if (os::CaseFoldEquals(head, u"<TransContext>"))
        return TkrAbstractServerObject::CreateInstanceFor(rest, aClassID, aOuter, aIID, aInterface);
    return TkrBaseTransContext::CreateInstanceFor(aName, aClassID, aOuter, aIID, aInterface);
}

int32_t TkrAbstractTransContext::AttachedDatabaseCount() {
    std::lock_guard guard(atcDatabasesPadlock);
    int32_t n = 0;
    for (auto* d = atcDatabasesHead; d != nullptr; d = d->adTransContextNext) ++n;
    return n;
}

void TkrAbstractTransContext::GetExceptionData(IkrExceptionDataContainer& aContainer, bool aFlag) {
    TkrBaseTransContext::GetExceptionData(aContainer, aFlag);
    aContainer.AddValue(u"Session", Session() != nullptr ? Session()->UserName() : std::u16string());
    const int32_t attached = AttachedDatabaseCount();
    aContainer.AddValue(u"AttachedDatabases", attached == 0 ? u"None" : attached == 1 ? u"One" : u"Multiple");
    if (!aFlag) return;
    Ref<IkrExceptionDataContainer> databases = aContainer.AddContainer(u"Databases");
    std::lock_guard guard(atcDatabasesPadlock);
    int index = 0;
    for (auto* d = atcDatabasesHead; d != nullptr; d = d->adTransContextNext)
        databases->AddValue(u"[" + os::IntToStr(index++) + u"]", std::u16string(d->ClassName()));
}

// ---- TkrAbstractDatabase ----

TkrAbstractDatabase::TkrAbstractDatabase(TkrAbstractSession* aSession, TkrAbstractTransContext* aTransContext,
                                         uint32_t aTimeout)
    : TkrBaseTransContext(aSession, Ref<IkrSimpleLock>(aSession->SessionLock()), aTimeout) {
    {
        // The scope ends before the context is created, so this padlock is not held during
        // TransContextCreate, whose new context takes the session's list of contexts.
        std::lock_guard guard(aSession->asDatabasesPadlock);
        aSession->asCheckNotDead();
        krLinkAppend(aSession->asDatabasesHead, aSession->asDatabasesTail, this,
                     &TkrAbstractDatabase::adSessionNext, &TkrAbstractDatabase::adSessionPrev);
    }
    if (aTransContext == nullptr) {
        // Empties the message first, so that text from an earlier call is not in place when the
        // exception is raised from the bare result code.
        EkrBaseException::krSetMessage(0, u"");
        const uint32_t result = aSession->TransContextCreate(adOwnedTransContext, aTimeout);
        if (result != 0) {
            // An exception from a constructor means that this class's destructor does not run, so
            // the link made above has to be undone by hand; otherwise the session's list would
            // keep a pointer to freed memory.
            std::lock_guard guard(aSession->asDatabasesPadlock);
            krLinkRemove(aSession->asDatabasesHead, aSession->asDatabasesTail, this,
                         &TkrAbstractDatabase::adSessionNext, &TkrAbstractDatabase::adSessionPrev);
            throw EkrBaseException(result);
        }
        // Just a context created here is recorded as owned. One passed in by the caller may be
        // shared with other databases, and the destructor leaves it alone.
        aTransContext = adOwnedTransContext;
    }
    LinkToTransContext(aTransContext);
}

// The database must not be attached at this point: the link fields and adTransContext are
// overwritten without leaving the former list. Use UnlinkFromTransContext first, as the context's
// destructor does.
void TkrAbstractDatabase::LinkToTransContext(TkrAbstractTransContext* aTransContext) {
    std::lock_guard guard(aTransContext->atcDatabasesPadlock);
    krLinkAppend(aTransContext->atcDatabasesHead, aTransContext->atcDatabasesTail, this,
                 &TkrAbstractDatabase::adTransContextNext, &TkrAbstractDatabase::adTransContextPrev);
    adTransContext = aTransContext;
    // The database's options inherit from another chain now.
    krOptionsChanged();
}

// Does nothing for a database without a context. Ownership is dropped along with the link: when
// the owned context itself is being destroyed, the database must not free it again later.
void TkrAbstractDatabase::UnlinkFromTransContext() {
    TkrAbstractTransContext* context = adTransContext;
    if (context == nullptr) return;
    std::lock_guard guard(context->atcDatabasesPadlock);
    krLinkRemove(context->atcDatabasesHead, context->atcDatabasesTail, this,
                 &TkrAbstractDatabase::adTransContextNext, &TkrAbstractDatabase::adTransContextPrev);
    adTransContext = nullptr;
    if (adOwnedTransContext == context) adOwnedTransContext = nullptr;
    krOptionsChanged();
}

void TkrAbstractDatabase::AfterConstruction() {
    TkrBaseTransContext::AfterConstruction();
    if (auto* counter = CounterOf(asoGetServerEngine(), &TkrBaseServerEngine::bseDatabaseCount)) {
        counter->fetch_add(1);
        adLockedIncDone = true;
    }
}

void TkrAbstractDatabase::BeforeDestruction() {
    if (adLockedIncDone)
        if (auto* counter = CounterOf(asoGetServerEngine(), &TkrBaseServerEngine::bseDatabaseCount))
            counter->fetch_sub(1);
    adLockedIncDone = false;
    TkrBaseTransContext::BeforeDestruction();
}

TkrAbstractDatabase::~TkrAbstractDatabase() {
    // Copied first, because UnlinkFromTransContext clears adOwnedTransContext. The unlink has to
    // precede the final Free: a context destroyed with this database still attached would create a
    // replacement for it.
    TkrAbstractTransContext* owned = adOwnedTransContext;
    UnlinkFromTransContext();
    TkrAbstractSession* session = Session();
    {
        std::lock_guard guard(session->asDatabasesPadlock);
        krLinkRemove(session->asDatabasesHead, session->asDatabasesTail, this,
                     &TkrAbstractDatabase::adSessionNext, &TkrAbstractDatabase::adSessionPrev);
    }
    // Statements before cursors: a statement may hold cursors of its own.
    {
        std::lock_guard guard(adStatementsPadlock);
        while (TkrAbstractStatement* statement = adStatementsHead) {
            statement->Free();
            // The statement's destructor takes it off the list. An unchanged head means Free did
            // not destroy it, and the loop ends instead of trying the same one again.
            if (adStatementsHead == statement) break;
        }
    }
    {
        std::lock_guard guard(adCursorsPadlock);
        while (TkrAbstractCursor* cursor = adCursorsHead) {
            // A cursor destroyed here sees Destroying() on this database, which keeps its
            // asoDestroyInstance from freeing the database a second time.
            cursor->Free();
            if (adCursorsHead == cursor) break;
        }
    }
    if (owned != nullptr) owned->Free();
}

// Transactions belong to the context, and the database passes these calls on. Databases that share
// a context therefore share its transactions: a rollback through one of them concerns the others
// too.
uint32_t TkrAbstractDatabase::TransactionStart(bool aFailSafe, bool aSnapShot) {
    return adTransContext->TransactionStart(aFailSafe, aSnapShot);
}
uint32_t TkrAbstractDatabase::TransactionStartWith(bool aFailSafe, bool aSnapShot,
                                                   std::span<TkrAbstractCursor* const> aCursors) {
    return adTransContext->TransactionStartWith(aFailSafe, aSnapShot, aCursors);
}
uint32_t TkrAbstractDatabase::TransactionCommit() { return adTransContext->TransactionCommit(); }
uint32_t TkrAbstractDatabase::TransactionRollback() { return adTransContext->TransactionRollback(); }
uint32_t TkrAbstractDatabase::TransactionCorrupted() { return adTransContext->TransactionCorrupted(); }
uint32_t TkrAbstractDatabase::TransactionGetLevel(int32_t& aTransLevel) {
    return adTransContext->TransactionGetLevel(aTransLevel);
}

// Default for databases without this feature. aControl is cleared so that the caller is not left
// with an older object beside the error code.
uint32_t TkrAbstractDatabase::RegisterCursorSource(IkrDatabaseCursorSource* aSource,
                                                   Ref<IInterface>& aControl) {
    (void)aSource;
    aControl = nullptr;
    return EkrBaseException::krSetMessage(DBIERR_NOTSUPPORTED, u"%s does not support RegisterCursorSource",
                                          {os::FormatArg(std::u16string(ClassName()))});
}

// A new timeout goes on to an owned context as well. A context supplied from outside keeps its
// own, since other databases may depend on it.
void TkrAbstractDatabase::atoSetTimeout(uint32_t aValue) {
    TkrBaseTransContext::atoSetTimeout(aValue);
    if (adOwnedTransContext != nullptr) adOwnedTransContext->SetTimeout(aValue);
}

// Options continue from the database to its context. This is why linking and unlinking both call
// krOptionsChanged: the parent answered here has changed by then.
TkrExtendableServerObject* TkrAbstractDatabase::esoGetOptionsParent() { return adTransContext; }

// Nothing is freed here. The owned context is rolled back, then cursors and statements are told to
// stop; freeing them is left to the destructor.
void TkrAbstractDatabase::PrepareDestroy() {
    TkrBaseTransContext::PrepareDestroy();
    if (adOwnedTransContext != nullptr) adOwnedTransContext->PrepareDestroy();
    {
        std::lock_guard guard(adCursorsPadlock);
        for (TkrAbstractCursor* c = adCursorsHead; c != nullptr; c = c->acDatabaseNext) c->PrepareDestroy();
    }
    std::lock_guard guard(adStatementsPadlock);
    for (TkrAbstractStatement* s = adStatementsHead; s != nullptr; s = s->asDatabaseNext) s->PrepareDestroy();
}

os::HRESULT TkrAbstractDatabase::CreateInstanceFor(std::u16string_view aName, const os::Guid& aClassID,
                                                   IInterface* aOuter, const os::Guid& aIID,
                                                   Ref<IInterface>& aInterface) {
    std::u16string_view head, rest;
    krSplitInstanceName(aName, head, rest);
    if (os::CaseFoldEquals(head, u"<Database>"))
        return TkrAbstractServerObject::CreateInstanceFor(rest, aClassID, aOuter, aIID, aInterface);
    // The whole name is passed on, head included, because the context looks for <TransContext>
    // itself and strips it there. Without a context the answer is E_NOINTERFACE.
    if (os::CaseFoldEquals(head, u"<TransContext>")) {
        if (adTransContext == nullptr) return os::E_NOINTERFACE;
        return adTransContext->CreateInstanceFor(aName, aClassID, aOuter, aIID, aInterface);
    }
    return TkrBaseTransContext::CreateInstanceFor(aName, aClassID, aOuter, aIID, aInterface);
}

// True just when the option can be read and is exactly "1"; an unset option or a value such as
// "true" counts as no.
bool TkrAbstractDatabase::adGetExplicitAllowSystem() {
    std::u16string value;
    return TkrLockedOptionsExtendableServerObject::esoOptionGet(u"ALLOWSYSTEMTABLEACCESS", value) == 0 &&
           value == u"1";
}

// Also tells TkrAbstractCursor::asoDestroyInstance whether the last cursor has gone, so it has to
// count the linked cursors themselves and not the engine's total.
int32_t TkrAbstractDatabase::CursorCount() {
    std::lock_guard guard(adCursorsPadlock);
    int32_t n = 0;
    for (auto* c = adCursorsHead; c != nullptr; c = c->acDatabaseNext) ++n;
    return n;
}

int32_t TkrAbstractDatabase::StatementCount() {
    std::lock_guard guard(adStatementsPadlock);
    int32_t n = 0;
    for (auto* s = adStatementsHead; s != nullptr; s = s->asDatabaseNext) ++n;
    return n;
}

void TkrAbstractDatabase::GetExceptionData(IkrExceptionDataContainer& aContainer, bool aFlag) {
    TkrBaseTransContext::GetExceptionData(aContainer, aFlag);
    aContainer.AddValue(u"TransContext", adTransContext != nullptr
                                             ? std::u16string(adTransContext->ClassName())
                                             : std::u16string());
    if (!aFlag) return;
    Ref<IkrExceptionDataContainer> cursors = aContainer.AddContainer(u"Cursors");
    {
        std::lock_guard guard(adCursorsPadlock);
        int index = 0;
        for (auto* c = adCursorsHead; c != nullptr; c = c->acDatabaseNext)
            cursors->AddValue(u"[" + os::IntToStr(index++) + u"]", std::u16string(c->ClassName()));
    }
    Ref<IkrExceptionDataContainer> statements = aContainer.AddContainer(u"Statements");
    std::lock_guard guard(adStatementsPadlock);
    int index = 0;
    for (auto* s = adStatementsHead; s != nullptr; s = s->asDatabaseNext)
        statements->AddValue(u"[" + os::IntToStr(index++) + u"]", std::u16string(s->ClassName()));
}

// ---- TkrAbstractCursor ----

TkrAbstractCursor::TkrAbstractCursor(TkrAbstractDatabase* aDatabase, uint32_t aTimeout)
    : TkrAbstractTimeoutObject(aDatabase, Ref<IkrSimpleLock>(aDatabase->SessionLock()), aTimeout),
      acDatabase(aDatabase) {
    // The destructor uses acDatabase again to leave this list, so the database must outlive its
    // cursors; its own destructor frees those still linked.
    std::lock_guard guard(aDatabase->adCursorsPadlock);
    krLinkAppend(aDatabase->adCursorsHead, aDatabase->adCursorsTail, this, &TkrAbstractCursor::acDatabaseNext,
                 &TkrAbstractCursor::acDatabasePrev);
}

void TkrAbstractCursor::AfterConstruction() {
    TkrAbstractTimeoutObject::AfterConstruction();
    if (auto* counter = CounterOf(asoGetServerEngine(), &TkrBaseServerEngine::bseCursorCount)) {
        counter->fetch_add(1);
        acLockedIncDone = true;
    }
}

void TkrAbstractCursor::BeforeDestruction() {
    if (acLockedIncDone)
        if (auto* counter = CounterOf(asoGetServerEngine(), &TkrBaseServerEngine::bseCursorCount))
            counter->fetch_sub(1);
    acLockedIncDone = false;
    TkrAbstractTimeoutObject::BeforeDestruction();
}

TkrAbstractCursor::~TkrAbstractCursor() {
    std::lock_guard guard(acDatabase->adCursorsPadlock);
    krLinkRemove(acDatabase->adCursorsHead, acDatabase->adCursorsTail, this,
                 &TkrAbstractCursor::acDatabaseNext, &TkrAbstractCursor::acDatabasePrev);
}

// The database pointer is copied because the cursor's members are gone after the delete. The count
// is asked afterwards on purpose: the cursor leaves the list in its destructor, so 0 then means
// that it was the last one.
void TkrAbstractCursor::asoDestroyInstance() {
    TkrAbstractDatabase* database = acDatabase;
    delete this;
    // The database frees itself with its last cursor when asked to.
    if (!database->Destroying() && database->CursorAutoFree() && database->CursorCount() == 0)
        database->Free();
}

// Ordinary fields are decoded straight from the record. For the four blob types the record holds
// just a blob number, and the content is fetched in a second step. A null field and a blob of
// length 0 both come out as Null.
os::Variant TkrAbstractCursor::GetFieldAsVariantSelf(const uint8_t* aData, int32_t aField) {
    TkrFieldsDescriptor& fields = acGetTableDescriptor()->FieldsDescriptor();
    TkrFieldDescriptor& field = fields.FieldDescriptor(aField);
    const TkrFieldType type = field.Type();
    if (type != krtBlob && type != krtBlobMemo && type != krtBlobGraphic && type != krtBlobWideMemo)
        return fields.GetFieldByIndexAsVariant(aData, aField);
    bool isNull = false;
    int64_t blobNr = 0;
    fields.GetRecordField(aField, aData, isNull, &blobNr);
    if (isNull) return os::Variant::Null();
    uint32_t length = 0;
    krCheck(BlobGetLength(aField, blobNr, length, false));
    if (length == 0) return os::Variant::Null();
    TkrMemoryStream content(static_cast<int32_t>(length));
    krCheck(BlobRead(aField, blobNr, 0, length, content, false));
    const auto* bytes = static_cast<const uint8_t*>(content.Memory());
    const size_t size = static_cast<size_t>(content.Size());
    if (type == krtBlobWideMemo) {
        // Two bytes make one character, and an odd byte at the end is dropped: 7 bytes give 3
        // characters and 6 copied bytes. Copying also avoids reading the byte buffer through a
        // pointer to a wider type.
        std::u16string text(size / 2, u'\0');
        std::memcpy(text.data(), bytes, text.size() * 2);
        return os::Variant::FromString(std::move(text));
    }
    if (type == krtBlobMemo)
        return os::Variant::FromString(os::CodePageToUtf16(
            std::string_view(reinterpret_cast<const char*>(bytes), size), field.UsedStorageCodePage()));
    return os::Variant::FromBytes(std::vector<uint8_t>(bytes, bytes + size));
}

// Counterpart of GetFieldAsVariantSelf. For blobs the value is first turned into bytes, then
// compared with the field's present state: create, overwrite, delete or leave as it is. Empty text
// or an empty byte array is treated like Null, matching what the getter returns for length 0.
void TkrAbstractCursor::SetFieldAsVariantSelf(uint8_t* aData, int32_t aField, const os::Variant& aValue) {
    TkrFieldsDescriptor& fields = acGetTableDescriptor()->FieldsDescriptor();
    TkrFieldDescriptor& field = fields.FieldDescriptor(aField);
    const TkrFieldType type = field.Type();
    if (type != krtBlob && type != krtBlobMemo && type != krtBlobGraphic && type != krtBlobWideMemo) {
        fields.SetFieldByIndexAsVariant(aData, aField, aValue);
        return;
    }
    std::string content;
    if (!aValue.IsEmpty() && !aValue.IsNull()) {
        if (type == krtBlobWideMemo) {
            const std::u16string text = aValue.AsString();
            // The size is in bytes: a text of 3 UTF-16 units becomes 6 bytes.
            content.assign(reinterpret_cast<const char*>(text.data()), text.size() * 2);
        } else if (type == krtBlobMemo) {
            content = os::Utf16ToCodePage(aValue.AsString(), field.UsedStorageCodePage());
        } else {
            const std::vector<uint8_t> bytes = aValue.AsBytes();
            content.assign(bytes.begin(), bytes.end());
        }
    }
    bool isNull = false;
    int64_t blobNr = 0;
    fields.GetRecordField(aField, aData, isNull, &blobNr);
    if (!content.empty()) {
        const auto size = static_cast<uint32_t>(content.size());
        if (isNull) {
            // The record gets number 0 before the blob is created, so a failing create does not
            // leave an old number in it. The new number is stored and the null mark removed only
            // after the content has been written.
            blobNr = 0;
            fields.SetRecordField(aField, aData, &blobNr);
            krCheck(BlobCreateWithData(aField, size, content.data(), blobNr));
            fields.SetRecordField(aField, aData, &blobNr);
            fields.SetRecordFieldNull(aField, aData, false);
        } else {
            krCheck(BlobWrite(aField, blobNr, 0, size, content.data()));
            // Writing alone would leave the tail of a longer old value: 4 new bytes over 10 old
            // ones keep bytes 5 to 10 until the blob is cut to 4. The blob number stays the same,
            // so the record needs no change.
            krCheck(BlobTruncate(aField, blobNr, size));
        }
    } else if (!isNull) {
        // The blob is deleted before the record is changed; if that fails, the record still refers
        // to it. An empty value for a field that is already null needs no step at all.
        krCheck(BlobDelete(aField, blobNr));
        blobNr = 0;
        fields.SetRecordField(aField, aData, &blobNr);
        fields.SetRecordFieldNull(aField, aData, true);
    }
}

// Creates the blob and then writes from offset 0, returning the first nonzero code. With aLen 0
// the write is skipped and an empty blob remains.
uint32_t TkrAbstractCursor::BlobCreateWithData(int32_t aFieldNo, uint32_t aLen, const void* aBlob,
                                               int64_t& aBlobNr) {
    if (const uint32_t code = BlobCreate(aFieldNo, aBlobNr)) return code;
    return aLen == 0 ? 0 : BlobWrite(aFieldNo, aBlobNr, 0, aLen, aBlob);
}

void TkrAbstractCursor::RequestNestedTransactions() {
    throw EkrServerException(DBIERR_NOTSUPPORTED, u"RequestNestedTransactions is not supported by %s",
                             {os::FormatArg(std::u16string(ClassName()))});
}

PkrByteArray TkrAbstractCursor::RecordBufferAlloc() {
    const int32_t length = acGetTableDescriptor()->FieldsDescriptor().RecordLength();
    // The buffer is 8 bytes longer than the record, and all of it is zeroed before InitRecord sets
    // up the record part: a record of 100 bytes takes 108. Give it back through RecordBufferFree,
    // which matches krGetMem.
    auto* buffer = static_cast<PkrByteArray>(krGetMem(length + 8));
    std::memset(buffer, 0, static_cast<size_t>(length) + 8);
    RecordBufferClear(buffer);
    return buffer;
}

void TkrAbstractCursor::RecordBufferFree(PkrByteArray aBuffer) {
    if (aBuffer != nullptr) krFreeMemDirect(aBuffer);
}

// Puts an existing buffer back to the state of a fresh record without allocating. Null is accepted
// and ignored, as in RecordBufferFree.
void TkrAbstractCursor::RecordBufferClear(PkrByteArray aBuffer) {
    if (aBuffer != nullptr) acGetTableDescriptor()->FieldsDescriptor().InitRecord(aBuffer);
}

namespace {

// Wraps a filter expression (its header carries its total size) in a simple-expression filter descriptor
// with the thread's code page and hands it to aAdd; a malformed expression answers 15498.
template <class Add>
uint32_t AddExpressionFilter(TkrAbstractCursor& aCursor, const uint8_t* aExpression, Add&& aAdd) {
    // Covers the descriptor's constructor as well as the call to aAdd, so an exception from either
    // comes back as a result code. The descriptor lives on the stack, so aAdd must not keep its
    // address after returning.
    try {
        TkrSimpleExpressionFilterDescriptor descriptor(aExpression, SIZE_MAX, std::u16string(),
                                                       static_cast<int32_t>(krGetThreadCodePage()));
        return aAdd(&descriptor);
    } catch (...) {
        return aCursor.asoConvertException(std::current_exception());
    }
}

}  // namespace

uint32_t TkrAbstractCursor::FilterAddExpression(const uint8_t* aExpression, TkrFilterID& aFilterID) {
    // Zeroed up front, because a malformed expression fails before FilterAddCustom is reached and
    // the caller would otherwise keep an old ID.
    aFilterID = 0;
    return AddExpressionFilter(*this, aExpression, [&](TkrBaseFilterDescriptor* aFilter) {
        return FilterAddCustom(aFilter, aFilterID);
    });
}

// Packs the callback and its cookie into a descriptor, so that expressions and callbacks both
// arrive at FilterAddCustom. The descriptor ends with this call, while the cookie remains the
// caller's concern.
uint32_t TkrAbstractCursor::FilterAddCallback(void* aCookie, TkrFilterCallback aCallback,
                                              TkrFilterID& aFilterID) {
    TkrCallbackFilterDescriptor descriptor(aCookie, aCallback);
    return FilterAddCustom(&descriptor, aFilterID);
}

// Takes the same path as FilterAddExpression but ends in KeyFilterAddCustom, which keeps its IDs
// in a type of their own.
uint32_t TkrAbstractCursor::KeyFilterAddExpression(const uint8_t* aExpression, TkrKeyFilterID& aKeyFilterID) {
    aKeyFilterID = 0;
    return AddExpressionFilter(*this, aExpression, [&](TkrBaseFilterDescriptor* aFilter) {
        return KeyFilterAddCustom(aFilter, aKeyFilterID);
    });
}

uint32_t TkrAbstractCursor::KeyFilterAddCallback(void* aCookie, TkrFilterCallback aCallback,
                                                 TkrKeyFilterID& aKeyFilterID) {
    TkrCallbackFilterDescriptor descriptor(aCookie, aCallback);
    return KeyFilterAddCustom(&descriptor, aKeyFilterID);
}

os::HRESULT TkrAbstractCursor::CreateInstanceFor(std::u16string_view aName, const os::Guid& aClassID,
                                                 IInterface* aOuter, const os::Guid& aIID,
                                                 Ref<IInterface>& aInterface) {
    std::u16string_view head, rest;
    krSplitInstanceName(aName, head, rest);
    if (os::CaseFoldEquals(head, u"<Cursor>"))
        return TkrAbstractServerObject::CreateInstanceFor(rest, aClassID, aOuter, aIID, aInterface);
    // Here the head is stripped before the name is passed on, unlike the way a database hands
    // <TransContext> to its context. A rest that is itself headed <TransContext> thus travels from
    // the cursor to the database and on to the context.
    if (os::CaseFoldEquals(head, u"<Database>"))
        return acDatabase->CreateInstanceFor(rest, aClassID, aOuter, aIID, aInterface);
    return TkrAbstractTimeoutObject::CreateInstanceFor(aName, aClassID, aOuter, aIID, aInterface);
}

void TkrAbstractCursor::GetExceptionData(IkrExceptionDataContainer& aContainer, bool aFlag) {
    TkrAbstractTimeoutObject::GetExceptionData(aContainer, aFlag);
    aContainer.AddValue(u"Database", std::u16string(acDatabase->ClassName()));
}

// ---- TkrAbstractStatement ----

TkrAbstractStatement::TkrAbstractStatement(TkrAbstractDatabase* aDatabase, uint32_t aTimeout)
    : TkrAbstractTimeoutObject(aDatabase, Ref<IkrSimpleLock>(aDatabase->SessionLock()), aTimeout),
      asDatabase(aDatabase) {
    // The database's destructor frees statements before cursors, so a statement may still close
    // cursors of its own through the same database while it goes.
    std::lock_guard guard(aDatabase->adStatementsPadlock);
    krLinkAppend(aDatabase->adStatementsHead, aDatabase->adStatementsTail, this,
                 &TkrAbstractStatement::asDatabaseNext, &TkrAbstractStatement::asDatabasePrev);
}

void TkrAbstractStatement::AfterConstruction() {
    TkrAbstractTimeoutObject::AfterConstruction();
    if (auto* counter = CounterOf(asoGetServerEngine(), &TkrBaseServerEngine::bseStatementCount)) {
        counter->fetch_add(1);
        asLockedIncDone = true;
    }
}

void TkrAbstractStatement::BeforeDestruction() {
    if (asLockedIncDone)
        if (auto* counter = CounterOf(asoGetServerEngine(), &TkrBaseServerEngine::bseStatementCount))
            counter->fetch_sub(1);
    asLockedIncDone = false;
    TkrAbstractTimeoutObject::BeforeDestruction();
}

// Leaving the list here is what lets the loop in the database's destructor move on to the next
// statement. That loop holds this padlock on the same thread, so it has to be re-entrant.
TkrAbstractStatement::~TkrAbstractStatement() {
    std::lock_guard guard(asDatabase->adStatementsPadlock);
    krLinkRemove(asDatabase->adStatementsHead, asDatabase->adStatementsTail, this,
                 &TkrAbstractStatement::asDatabaseNext, &TkrAbstractStatement::asDatabasePrev);
}

os::HRESULT TkrAbstractStatement::CreateInstanceFor(std::u16string_view aName, const os::Guid& aClassID,
                                                    IInterface* aOuter, const os::Guid& aIID,
                                                    Ref<IInterface>& aInterface) {
    std::u16string_view head, rest;
    krSplitInstanceName(aName, head, rest);
    if (os::CaseFoldEquals(head, u"<Statement>"))
        return TkrAbstractServerObject::CreateInstanceFor(rest, aClassID, aOuter, aIID, aInterface);
    // As with a cursor, the database receives the name without its head and runs its full lookup
    // on the rest, including the route to its context.
    if (os::CaseFoldEquals(head, u"<Database>"))
        return asDatabase->CreateInstanceFor(rest, aClassID, aOuter, aIID, aInterface);
    return TkrAbstractTimeoutObject::CreateInstanceFor(aName, aClassID, aOuter, aIID, aInterface);
}

void TkrAbstractStatement::GetExceptionData(IkrExceptionDataContainer& aContainer, bool aFlag) {
    TkrAbstractTimeoutObject::GetExceptionData(aContainer, aFlag);
    aContainer.AddValue(u"Database", std::u16string(asDatabase->ClassName()));
}

}  // namespace kr
