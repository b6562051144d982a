/*
 * Carries what server engines have in common: telling monitors about objects, walking the open
 * sessions, finding interfaces among the dependents, statistics and the ordered stop. Monitors
 * enter and leave as dependents, and an atomic count beside their list lets the informing calls
 * return without a lock when there are none. Sessions form a linked list under bseSessionsPadlock.
 * Stopping joins released task threads, frees the sessions, waits for orphaned ones and joins
 * again, because threads still running use the sessions and the engine.
 */
#include "engine/server/base_server_engine.h"

#include <mutex>
#include <vector>

#include "engine/foundation/exception_conversion.h"
#include "engine/foundation/text_utils.h"
#include "engine/server/engine_extenders.h"
#include "engine/server/engine_interface.h"
#include "engine/server/server_tasks.h"
#include "platform/format.h"
#include "platform/string_list.h"

namespace kr {

TkrBaseServerEngine::TkrBaseServerEngine(os::Component* aOwner)
    : TkrStateComponent(aOwner),
      bseMonitors(std::make_unique<TkrListPortal>(new TkrSortedList())),
      bseReleasedThreads(std::make_unique<TkrReleasedTaskThreads>()) {}

TkrBaseServerEngine::~TkrBaseServerEngine() = default;

void TkrBaseServerEngine::BeforeDestruction() {
    TkrStateComponent::BeforeDestruction();
    // bseOrphanFreed uses the lock and the condition variable of this object, so the wait must be
    // over before the members are destroyed.
    bseWaitForOrphans();
}

uint32_t TkrBaseServerEngine::bseConvertException(const std::exception_ptr& aException,
                                                  TkrExtendableServerObject* aObject) {
    // The object's MinVersion goes into the conversion; without an object the engine's own version
    // is used, and the cast below passes the null on.
    const int32_t version = aObject != nullptr ? aObject->MinVersion() : krEngineVersionNumber;
    return ConvertException(aException, EventLog(), static_cast<IkrExceptionData*>(aObject), version);
}

void TkrBaseServerEngine::bseInformMonitorsCreated(TkrExtendableServerObject* aExtendableObject) {
    // The usual case of no monitors costs one atomic read and no lock.
    if (bseMonitorsListed.load(std::memory_order_acquire) == 0) return;
    const TkrBaseList& list = bseMonitors->BeginRead();
    try {
        for (int32_t i = 0; i < list.Count(); ++i) {
            auto* monitor = static_cast<TkrBaseEngineMonitor*>(list.Items(i));
            if (monitor->State() == krsStarted) monitor->ExtendableObjectCreated(aExtendableObject);
        }
    } catch (...) {
        // BeginRead needs its EndRead on this path too. A monitor that throws would otherwise
        // leave the list locked for reading and hold up the next change to it.
        bseMonitors->EndRead();
        throw;
    }
    bseMonitors->EndRead();
}

// Same walk and same rules as bseInformMonitorsCreated: monitors not started are passed over, and
// an exception ends the read before it goes on to the caller.
void TkrBaseServerEngine::bseInformMonitorsDestroyed(TkrExtendableServerObject* aExtendableObject) {
    if (bseMonitorsListed.load(std::memory_order_acquire) == 0) return;
    const TkrBaseList& list = bseMonitors->BeginRead();
    try {
        for (int32_t i = 0; i < list.Count(); ++i) {
            auto* monitor = static_cast<TkrBaseEngineMonitor*>(list.Items(i));
            if (monitor->State() == krsStarted) monitor->ExtendableObjectDestroyed(aExtendableObject);
        }
    } catch (...) {
        bseMonitors->EndRead();
        throw;
    }
    bseMonitors->EndRead();
}

int32_t TkrBaseServerEngine::MonitorCount() { return bseMonitors->Count(); }

// Answers null and false when there is no security monitor. Otherwise the first one not started
// wins, or the last one if all are started: with started, stopped, started the second is returned
// and aStarted is false.
TkrBaseEngineMonitor* TkrBaseServerEngine::bseSecurityMonitor(bool& aStarted) {
    aStarted = false;
    TkrBaseEngineMonitor* found = nullptr;
    const TkrBaseList& list = bseMonitors->BeginRead();
    for (int32_t i = 0; i < list.Count(); ++i) {
        auto* monitor =
            dynamic_cast<TkrAbstractSecurityMonitor*>(static_cast<TkrBaseEngineMonitor*>(list.Items(i)));
        if (monitor == nullptr) continue;
        found = monitor;
        aStarted = monitor->State() == krsStarted;
        if (!aStarted) break;  // one monitor not started refuses every session
    }
    bseMonitors->EndRead();
    return found;
}

void TkrBaseServerEngine::bseFreeSessionsWhere(const std::function<bool(TkrAbstractSession*)>& aTest) {
    std::lock_guard guard(bseSessionsPadlock);
    for (TkrAbstractSession* session = bseSessionsTail; session != nullptr;) {
        // Read before Free, after which the session may no longer exist.
        TkrAbstractSession* previous = session->asServerEnginePrev;
        if (aTest(session)) session->Free();
        session = previous;
    }
}

// The name chooses who is asked. "<ServerEngine>" means the engine alone, another name the
// dependents called so in any case, and an empty name all dependents in turn until one succeeds.
os::HRESULT TkrBaseServerEngine::bseCreateInstanceFor(TkrAbstractSession* aSession, std::u16string_view aName,
                                                      const os::Guid& aClassID, IInterface* aOuter,
                                                      const os::Guid& aIID, Ref<IInterface>& aInterface) {
    aInterface = nullptr;
    IInterface* session =
        aSession != nullptr ? static_cast<IInterface*>(static_cast<TkrPersistent*>(aSession)) : nullptr;
    if (os::CaseFoldEquals(aName, u"<ServerEngine>"))
        return krcCreateInstance(session, aClassID, aOuter, aIID, aInterface);
    // The engine's own dependents, in list order, asked outside the dependents lock.
    std::vector<TkrComponent*> components;
    {
        // The pointers are copied and the lock given back first, so a component that adds or
        // removes dependents while it is asked does not meet a lock held here. Both paths need
        // EndWrite, as growing the vector can throw.
        TkrWriteableList& list = krcDependents().BeginWrite();
        try {
            components.reserve(static_cast<size_t>(list.Count()));
            for (int32_t i = 0; i < list.Count(); ++i)
                components.push_back(static_cast<TkrComponent*>(list.Items(i)));
        } catch (...) {
            krcDependents().EndWrite();
            throw;
        }
        krcDependents().EndWrite();
    }
    for (TkrComponent* component : components) {
        if (!aName.empty() && !os::CaseFoldEquals(component->Name(), aName)) continue;
        const os::HRESULT result = component->krcCreateInstance(session, aClassID, aOuter, aIID, aInterface);
        // An HRESULT of 0 or more is a success, so the first such answer ends the search.
        if (result >= 0) return result;
    }
    return os::E_NOINTERFACE;
}

uint32_t TkrBaseServerEngine::SessionOpen(TkrAbstractSession*& aSession, std::u16string_view aUserName,
                                          std::u16string_view aPassword, std::u16string_view aConnectedFrom,
                                          uint32_t aTimeout) {
    // A caller that names no version is treated as one of the engine's own version.
    return SessionOpenEx(aSession, aUserName, aPassword, aConnectedFrom, aTimeout, krEngineVersionNumber);
}

void TkrBaseServerEngine::krcAddDependent(TkrComponent* aComponent) {
    TkrStateComponent::krcAddDependent(aComponent);
    if (auto* monitor = dynamic_cast<TkrBaseEngineMonitor*>(aComponent)) {
        // Counted before it is listed, so the count is never below the number of listed monitors.
        // Too high only costs a needless lock; too low would make the informing calls skip a
        // monitor. A failed Add takes the count back.
        bseMonitorsListed.fetch_add(1, std::memory_order_acq_rel);
        try {
            // Stored as TkrBaseEngineMonitor*, the type the walks cast the list items back to.
            bseMonitors->Add(monitor);
        } catch (...) {
            bseMonitorsListed.fetch_sub(1, std::memory_order_acq_rel);
            throw;
        }
    }
}

void TkrBaseServerEngine::krcRemoveDependent(TkrComponent* aComponent) {
    if (auto* monitor = dynamic_cast<TkrBaseEngineMonitor*>(aComponent)) {
        // Reverse order of adding: off the list first, then off the count, and only if it was
        // listed, so that a second removal cannot push the count down.
        if (bseMonitors->Remove(monitor)) bseMonitorsListed.fetch_sub(1, std::memory_order_acq_rel);
    }
    TkrStateComponent::krcRemoveDependent(aComponent);
}

void TkrBaseServerEngine::GetStatsCaptions(os::StringList& aList) {
    TkrStateComponent::GetStatsCaptions(aList);
    for (const char16_t* caption :
         {u"Sessions", u"Databases", u"Transaction Contexts", u"Cursors", u"Statements"})
        aList.Add(caption);
}

// Values are matched to captions by position, so these five must keep the order of
// GetStatsCaptions.
void TkrBaseServerEngine::GetStatsValues(os::StringList& aList) {
    TkrStateComponent::GetStatsValues(aList);
    for (int32_t value :
         {SessionCount(), DatabaseCount(), TransContextCount(), CursorCount(), StatementCount()})
        aList.Add(os::IntToStr(value));
}

void TkrBaseServerEngine::GetExceptionData(IkrExceptionDataContainer& aContainer, bool aFlag) {
    TkrStateComponent::GetExceptionData(aContainer, aFlag);
    // Session names are added only on request. They are numbered from the head of the list, the
    // first as "[0]".
    if (!aFlag) return;
    Ref<IkrExceptionDataContainer> sessions = aContainer.AddContainer(u"Sessions");
    std::lock_guard guard(bseSessionsPadlock);
    int index = 0;
    for (TkrAbstractSession* s = bseSessionsHead; s != nullptr; s = s->asServerEngineNext, ++index)
        sessions->AddValue(u"[" + os::IntToStr(index) + u"]", s->UserName());
}

void TkrBaseServerEngine::scStopping() {
    TkrStateComponent::scStopping();
    // A task freed on its own thread has put that thread here before its destructors ran, and they read
    // its session: the threads end before any session goes.
    bseReleasedThreads->Join(true);
    {
        std::lock_guard guard(bseSessionsPadlock);
        // Takes the tail afresh each round, since freeing a session changes the list. After Free
        // the pointer is only compared; a session that is still the tail has not unlinked itself
        // and can be removed by hand.
        while (TkrAbstractSession* session = bseSessionsTail) {
            session->Free();
            // A session left to its last thread has unlinked itself already; make sure of progress.
            if (bseSessionsTail == session) session->asRemoveFromServerEngine();
        }
    }
    // Stands outside the block above so that bseSessionsPadlock is free while other threads finish
    // their work on orphaned sessions.
    bseWaitForOrphans();
    // Threads of tasks the sessions' cleanups freed on the tasks' own threads meanwhile.
    bseReleasedThreads->Join(true);
}

// Pairs with one later bseOrphanFreed per session; a call left out would keep the engine waiting
// for ever.
void TkrBaseServerEngine::bseSessionOrphaned() {
    std::lock_guard guard(bseOrphansLock);
    ++bseOrphans;
}

void TkrBaseServerEngine::bseOrphanFreed() {
    std::lock_guard guard(bseOrphansLock);
    // Notifies while holding the lock, so the waiting thread cannot go on and destroy the
    // condition variable during the call.
    if (--bseOrphans == 0) bseOrphansGone.notify_all();
}

void TkrBaseServerEngine::bseWaitForOrphans() {
    // The objects of such a session use the engine until the thread inside leaves: the engine cannot go
    // before them. The thread is cancelled already (its next deadline check stops it).
    std::unique_lock guard(bseOrphansLock);
    // With no orphans this returns at once. Otherwise the wait gives up the lock, which lets
    // bseOrphanFreed in, and the test is repeated after each wake-up.
    bseOrphansGone.wait(guard, [&] { return bseOrphans == 0; });
}

}  // namespace kr
