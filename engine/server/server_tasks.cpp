#include "engine/server/server_tasks.h"

#include <mutex>
#include <thread>
#include <vector>

#include "engine/foundation/errors.h"
#include "engine/server/base_server_engine.h"
#include "engine/storage/deadline.h"
#include "platform/clock.h"

namespace kr {

namespace {

// Tasks of a session without an engine keep their released threads here; the list ends with the process.
TkrReleasedTaskThreads& ProcessReleasedTaskThreads() {
    static TkrReleasedTaskThreads list;
    return list;
}

}  // namespace

void TkrReleasedTaskThreads::Add(TkrOwned<TkrThread> aThread) {
    std::lock_guard guard(rttLock);
    rttThreads.push_back(std::move(aThread));
}

void TkrReleasedTaskThreads::Join(bool aAll) {
    std::vector<TkrOwned<TkrThread>> ended;
    {
        std::lock_guard guard(rttLock);
        for (auto it = rttThreads.begin(); it != rttThreads.end();) {
            if (aAll || (*it)->Finished()) {
                ended.push_back(std::move(*it));
                it = rttThreads.erase(it);
            } else {
                ++it;
            }
        }
    }
    ended.clear();
}

size_t TkrReleasedTaskThreads::Count() {
    std::lock_guard guard(rttLock);
    return rttThreads.size();
}

TkrServerTaskInfo::TkrServerTaskInfo(TkrAbstractSession* aSession, uint32_t aTotalRecords,
                                     TkrThreadPriority aThreadPriority)
    : TkrSqlAbstractTaskInfo(aSession),
      stiThreadPriority(aThreadPriority),
      stiReleasedThreads(aSession->ServerEngine() != nullptr
                             ? &aSession->ServerEngine()->bseReleasedTaskThreads()
                             : &ProcessReleasedTaskThreads()) {
    stiStatus.tsTotalRecs = aTotalRecords;
    stiStatus.tsStartTime = os::TickCount();
}

TkrServerTaskInfo::~TkrServerTaskInfo() { stiWaitForThread(); }

void TkrServerTaskInfo::stiWaitForThread() {
    if (stiThreadID.load() == os::CurrentThreadId()) {
        // Freed on its own thread, which has left Execute (its session's cleanup, kept until then): the
        // thread cannot wait for or join itself; another thread joins it later.
        std::lock_guard guard(stiThreadLock);
        if (stiThread) stiReleasedThreads->Add(std::move(stiThread));
        return;
    }
    if (stiExecuting.load()) {
        stiCancelled.store(true);
        while (stiExecuting.load()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    TkrOwned<TkrServerTaskThread> thread;
    {
        std::lock_guard guard(stiThreadLock);
        thread = std::move(stiThread);
    }
    thread.reset();  // joins the thread, whose work is over
}

void TkrServerTaskInfo::BeforeDestruction() {
    TkrSqlAbstractTaskInfo::BeforeDestruction();
    stiWaitForThread();
}

void TkrServerTaskInfo::asoDestroyInstance() {
    // A task's own members must outlive its Execute: wait here, not in the destructor, where the
    // derived parts are already gone.
    stiWaitForThread();
    TkrSqlAbstractTaskInfo::asoDestroyInstance();
}

uint32_t TkrServerTaskInfo::GetStatus(bool& aCompleted, TkrTaskStatus& aStatus) {
    try {
        std::lock_guard guard(stiPadlock);
        aCompleted = stiStatus.tsFinished;
        aStatus = stiStatus;
        if (stiStatus.tsErrorCode != 0)
            EkrBaseException::SetLastConvertedException(stiStatus.tsErrorCode, stiStatus.tsErrorMessage);
        return 0;
    } catch (...) {
        return asoConvertException(std::current_exception());
    }
}

uint32_t TkrServerTaskInfo::Cancel() {
    try {
        if (stiCancelled.load()) return 0;
        std::lock_guard guard(stiPadlock);
        if (stiCancelled.exchange(true)) return 0;
        stiStatus.tsErrorCode = DBIERR_UPDATEABORT;
        stiStatus.tsErrorMessage.clear();
        stiStatus.tsSnapshotTime = os::TickCount();
        stiStatus.tsFinished = true;
        return 0;
    } catch (...) {
        return asoConvertException(std::current_exception());
    }
}

bool TkrServerTaskInfo::MakeSnapshot(uint32_t aRecordsRead, uint32_t aRecordsWritten, uint32_t aErrorCode) {
    std::lock_guard guard(stiPadlock);
    if (stiCancelled.load()) return true;
    stiStatus.tsRecsRead = aRecordsRead;
    stiStatus.tsRecsWritten = aRecordsWritten;
    stiStatus.tsErrorCode = aErrorCode;
    uint32_t lastCode = 0;
    std::u16string lastMessage;
    EkrBaseException::GetLastConvertedException(lastCode, lastMessage);
    stiStatus.tsErrorMessage = lastCode == aErrorCode ? lastMessage : std::u16string();
    stiStatus.tsSnapshotTime = os::TickCount();
    uint32_t read = stiStatus.tsRecsRead;
    uint32_t total = stiStatus.tsTotalRecs;
    if (read >= 16777216u) {
        read /= 128;
        total >>= 7;
    }
    stiStatus.tsPercentDone =
        total != 0 ? static_cast<uint8_t>(std::min<uint64_t>(100, uint64_t{read} * 100 / total)) : 0;
    return false;
}

void TkrServerTaskInfo::MarkFinished() {
    std::lock_guard guard(stiPadlock);
    stiStatus.tsFinished = true;
}

void TkrServerTaskInfo::ttExecuteStarted() {
    stiExecuting.store(true);
    stiStartEvt->Set();
}

void TkrServerTaskInfo::ttExecuteFinished(uint32_t aRecordsRead, uint32_t aRecordsWritten,
                                          uint32_t aErrorCode) {
    MakeSnapshot(aRecordsRead, aRecordsWritten, aErrorCode);
    MarkFinished();
    atiWorkEnded(stiExecuting);
}

void TkrServerTaskInfo::StartThread() {
    stiReleasedThreads->Join(false);
    // Once the thread runs, the task may be freed by it (its session's cleanup): nothing of the task is
    // touched after the lock is given up, and the start event is waited on through a reference of its own.
    const std::shared_ptr<os::Event> started = stiStartEvt;
    {
        std::lock_guard guard(stiThreadLock);
        stiThread = krNewThread<TkrServerTaskThread>(this);
    }
    started->WaitFor(2000);
}

void TkrServerTaskInfo::GetExceptionData(IkrExceptionDataContainer& aContainer, bool aFlag) {
    TkrSqlAbstractTaskInfo::GetExceptionData(aContainer, aFlag);
    aContainer.AddValue(u"Cancelled", Cancelled());
    aContainer.AddValue(u"Executing", Executing());
}

TkrServerDoNothingTaskInfo* TkrServerDoNothingTaskInfo::CreateFinished(TkrAbstractSession* aSession,
                                                                       uint32_t aTotal) {
    auto* task = krNewServerObject<TkrServerDoNothingTaskInfo>(aSession, aTotal, os::kThreadPriorityNormal);
    task->MakeSnapshot(aTotal, aTotal, 0);
    task->MarkFinished();
    return task;
}

void TkrServerTaskThread::InnerExecute() {
    // A session cleanup this thread meets while the task works (it holds the session lock, and the
    // session fails for good) frees the task: it waits until the task is done, and nothing of the task
    // is touched after it.
    TkrDeferredSessionCleanup deferred;
    TkrServerTaskInfo* task = std::exchange(sttTaskInfo, nullptr);
    task->stiThreadID.store(os::CurrentThreadId());
    task->Init();
    krSetThreadDeadline(0, true);
    krHoldThreadDeadline();
    try {
        task->Execute();
    } catch (...) {
        krReleaseDeadlineHold();
        throw;
    }
    krReleaseDeadlineHold();
    deferred.Run();
}

}  // namespace kr
