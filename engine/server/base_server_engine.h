#pragma once
// The abstract engine component. The local engine and the client-side engine derive from it; transports,
// command handlers, plug-ins and client components hold a reference of this type. It keeps the open
// sessions (opening order) with the object counts, the attached engine monitors (its dependents of that
// class, read under a portal so that object creation on many threads informs monitors at once), turns
// exceptions of server objects into result codes, answers instance requests addressed to the engine or
// to the components that depend on it, and shows the counts as statistics.
//
// Stopping frees all sessions, newest first. A session that a thread is still inside when its end can
// wait no longer is freed by that thread when it leaves; the engine's stop waits for such sessions, so
// that no session outlives the engine it uses.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>

#include "engine/foundation/lists.h"
#include "engine/foundation/padlock.h"
#include "engine/foundation/state_component.h"
#include "engine/server/engine_actions.h"

namespace kr {

class TkrAbstractSession;
class TkrExtendableServerObject;
class TkrBaseEngineMonitor;
class TkrReleasedTaskThreads;

KR_DECLARE_EXCEPTION(EkrBaseServerEngineException, EkrStateComponentException);

class TkrBaseServerEngine : public TkrStateComponent {
    KR_OS_CLASS(TkrBaseServerEngine, TkrStateComponent)

  public:
    explicit TkrBaseServerEngine(os::Component* aOwner);
    ~TkrBaseServerEngine() override;
    void BeforeDestruction() override;

    const TkrComponentExceptionClass& krcExceptionClass() const override {
        return krComponentExceptionClassOf<EkrBaseServerEngineException>();
    }
    static const TkrComponentExceptionClass& StaticExceptionClass() {
        return krComponentExceptionClassOf<EkrBaseServerEngineException>();
    }

    int32_t SessionCount() const noexcept { return bseSessionCount.load(); }
    int32_t DatabaseCount() const noexcept { return bseDatabaseCount.load(); }
    int32_t TransContextCount() const noexcept { return bseTransContextCount.load(); }
    int32_t CursorCount() const noexcept { return bseCursorCount.load(); }
    int32_t StatementCount() const noexcept { return bseStatementCount.load(); }
    os::Guid ServerGuid() { return bseGetServerGuid(); }
    std::u16string ServerName() { return bseGetServerName(); }

    // The one place where exceptions of server objects become codes (logged through the engine's log;
    // the message is written for the object's MinVersion, the engine's own version without an object).
    virtual uint32_t bseConvertException(const std::exception_ptr& aException,
                                         TkrExtendableServerObject* aObject);
    // The exception class that server objects raise (a failed construction, for instance).
    virtual const TkrComponentExceptionClass& bseGetExceptionClass() = 0;
    virtual void bseInformMonitorsCreated(TkrExtendableServerObject* aExtendableObject);
    virtual void bseInformMonitorsDestroyed(TkrExtendableServerObject* aExtendableObject);
    virtual os::Guid bseGetServerGuid() = 0;
    virtual std::u16string bseGetServerName() = 0;
    // "<ServerEngine>": the engine itself; another name: the dependent components of that name (an empty
    // name: all of them) in turn until one answers.
    virtual os::HRESULT bseCreateInstanceFor(TkrAbstractSession* aSession, std::u16string_view aName,
                                             const os::Guid& aClassID, IInterface* aOuter,
                                             const os::Guid& aIID, Ref<IInterface>& aInterface);
    // Called when the last session left.
    virtual void bseInactive() {}
    virtual bool bseGetKeepSessionStats() { return false; }
    virtual bool IsSecureServer() { return false; }
    // SessionOpenEx with the engine's own version.
    virtual uint32_t SessionOpen(TkrAbstractSession*& aSession, std::u16string_view aUserName,
                                 std::u16string_view aPassword, std::u16string_view aConnectedFrom,
                                 uint32_t aTimeout);
    virtual uint32_t SessionOpenEx(TkrAbstractSession*& aSession, std::u16string_view aUserName,
                                   std::u16string_view aPassword, std::u16string_view aConnectedFrom,
                                   uint32_t aTimeout, int32_t aClientVersion) = 0;

    // The security state for a new session: no security monitor attached (nullptr), or the attached one
    // (aStarted: whether it is started; a session opened while it is not is refused).
    TkrBaseEngineMonitor* bseSecurityMonitor(bool& aStarted);
    // Threads of this engine's tasks that their sessions' cleanups freed on the tasks' own threads; the
    // stop joins them.
    TkrReleasedTaskThreads& bseReleasedTaskThreads() noexcept { return *bseReleasedThreads; }
    // Frees every session for which aTest answers true, newest first (as the stop does for all).
    void bseFreeSessionsWhere(const std::function<bool(TkrAbstractSession*)>& aTest);

    void krcAddDependent(TkrComponent* aComponent) override;
    void krcRemoveDependent(TkrComponent* aComponent) override;
    // The inherited captions, then "Sessions", "Databases", "Transaction Contexts", "Cursors", "Statements".
    void GetStatsCaptions(os::StringList& aList) override;
    void GetStatsValues(os::StringList& aList) override;
    // With the detailed flag, the array "Sessions".
    void GetExceptionData(IkrExceptionDataContainer& aContainer, bool aFlag) override;

    // The counts, changed by the objects themselves.
    std::atomic<int32_t> bseSessionCount{0};
    std::atomic<int32_t> bseDatabaseCount{0};
    std::atomic<int32_t> bseTransContextCount{0};
    std::atomic<int32_t> bseCursorCount{0};
    std::atomic<int32_t> bseStatementCount{0};

  protected:
    // Frees every session, newest first, then waits for sessions that were left to their last thread.
    void scStopping() override;
    bool scShowUpTime() override { return true; }
    int32_t MonitorCount();

  private:
    friend class TkrAbstractSession;

    // Sessions whose end was left to the last thread inside them.
    void bseSessionOrphaned();
    void bseOrphanFreed();
    void bseWaitForOrphans();

    TkrPadlock bseSessionsPadlock;
    TkrAbstractSession* bseSessionsHead = nullptr;
    TkrAbstractSession* bseSessionsTail = nullptr;
    std::unique_ptr<TkrListPortal> bseMonitors;
    // Monitors in bseMonitors or on their way in: counted up before one is added and down after one is
    // removed, so that the notices skip the list's portal while it is empty and a monitor added before a
    // notice starts is always read by it.
    std::atomic<int32_t> bseMonitorsListed{0};
    std::mutex bseOrphansLock;
    std::condition_variable bseOrphansGone;
    int32_t bseOrphans = 0;
    std::unique_ptr<TkrReleasedTaskThreads> bseReleasedThreads;
};

}  // namespace kr
