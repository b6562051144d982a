#pragma once
// Background tasks. A database or cursor operation prepares a task, hands the task object back at once
// and lets a thread of the task's own run it; the client polls GetStatus (progress, error, finished),
// may Cancel (the status is at once finished with 13062 "Update aborted.", while the thread winds down at
// its next snapshot) and finally closes the task. A task never raises to its client: its result is the
// status's code and message. Freeing a task waits for a running Execute and joins its thread, so no task
// thread outlives its task.
//
// A task thread never waits for or joins itself. The one way a task can be freed on its own thread is its
// session's cleanup (the session failed permanently while the task held the session lock, as the record
// count does): the thread keeps that cleanup until the task's Execute has returned (see
// TkrDeferredSessionCleanup) and runs it then. The cleanup frees the task; the thread object, which
// cannot join itself, passes to its engine's list of threads joined later: by the next task thread
// started, by the engine's stop or when the engine goes. After Execute the thread touches nothing of the
// task.
//
// Every Execute follows one protocol: ttExecuteStarted (executing, start event), the work with
// MakeSnapshot now and then (true: cancelled, stop with 13062), and finally ttExecuteFinished with the
// final counts and result.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/foundation/padlock.h"
#include "engine/foundation/threads.h"
#include "engine/server/sql_engine_classes.h"
#include "platform/sync.h"

namespace kr {

class TkrServerTaskThread;

// Threads whose task was freed on the thread itself (a thread cannot join itself, so another one joins it
// later). Each engine keeps its own, so that one engine's stop waits only for the threads of its tasks.
// Going, the list joins what is left.
class TkrReleasedTaskThreads {
  public:
    TkrReleasedTaskThreads() = default;
    TkrReleasedTaskThreads(const TkrReleasedTaskThreads&) = delete;
    TkrReleasedTaskThreads& operator=(const TkrReleasedTaskThreads&) = delete;
    ~TkrReleasedTaskThreads() { Join(true); }

    void Add(TkrOwned<TkrThread> aThread);
    // Joins the threads that have ended (all, waiting for them, with aAll); the joins happen outside
    // the lock.
    void Join(bool aAll);
    size_t Count();

  private:
    std::mutex rttLock;
    std::vector<TkrOwned<TkrThread>> rttThreads;
};

class TkrServerTaskInfo : public TkrSqlAbstractTaskInfo {
    KR_OS_CLASS(TkrServerTaskInfo, TkrSqlAbstractTaskInfo)

  public:
    TkrServerTaskInfo(TkrAbstractSession* aSession, uint32_t aTotalRecords,
                      TkrThreadPriority aThreadPriority);

    // Under the padlock; a non-zero error code is re-attached as the thread's last converted exception.
    uint32_t GetStatus(bool& aCompleted, TkrTaskStatus& aStatus) override;
    // Finished with 13062 at once (the second call changes nothing).
    uint32_t Cancel() override;
    // Called on the task's thread before Execute.
    virtual void Init() {}

    // Records the progress; true when the task was cancelled (nothing is changed then).
    bool MakeSnapshot(uint32_t aRecordsRead, uint32_t aRecordsWritten, uint32_t aErrorCode);
    void MarkFinished();
    bool Cancelled() const noexcept { return stiCancelled.load(); }
    bool Executing() const noexcept { return stiExecuting.load(); }
    bool atiRunning() override { return Executing(); }
    TkrThreadPriority ThreadPriority() const noexcept { return stiThreadPriority; }

    // Starts the task's thread and waits up to 2000 ms for Execute to begin.
    void StartThread();

    // The inherited values, then "Cancelled" and "Executing".
    void GetExceptionData(IkrExceptionDataContainer& aContainer, bool aFlag) override;

  protected:
    // The fallback of asoDestroyInstance for a task deleted without Free.
    ~TkrServerTaskInfo() override;
    // The inherited step (which cancels), then the wait for a running Execute: whatever frees the task
    // (its Close, its session's cleanup) finds its work over, also when a remote call still holds the
    // task and its destruction waits for that hold.
    void BeforeDestruction() override;
    // Before the object goes (while all of it still exists): waits, cancelled, in 100 ms steps until a
    // running Execute has returned, and joins the thread.
    void asoDestroyInstance() override;
    void stiWaitForThread();
    // The first and last steps of every Execute.
    void ttExecuteStarted();
    void ttExecuteFinished(uint32_t aRecordsRead, uint32_t aRecordsWritten, uint32_t aErrorCode);

  private:
    friend class TkrServerTaskThread;

    TkrThreadPriority stiThreadPriority;
    TkrPadlock stiPadlock;
    TkrTaskStatus stiStatus;
    std::atomic<bool> stiCancelled{false};
    std::atomic<bool> stiExecuting{false};
    // Shared with StartThread, which waits on it after the thread may already have freed the task.
    std::shared_ptr<os::Event> stiStartEvt = std::make_shared<os::Event>(true, false);
    std::mutex stiThreadLock;  // guards stiThread
    TkrOwned<TkrServerTaskThread> stiThread;
    std::atomic<os::ThreadId> stiThreadID{0};    // the thread running Init and Execute, 0 before
    TkrReleasedTaskThreads* stiReleasedThreads;  // the engine's list, for a thread freed on itself
};

// A task whose result is known at once: finished with its total, no thread.
class TkrServerDoNothingTaskInfo : public TkrServerTaskInfo {
    KR_OS_CLASS(TkrServerDoNothingTaskInfo, TkrServerTaskInfo)

  public:
    using TkrServerTaskInfo::TkrServerTaskInfo;
    void Execute() override {}

    // A finished task for a known result.
    static TkrServerDoNothingTaskInfo* CreateFinished(TkrAbstractSession* aSession, uint32_t aTotal);

  protected:
    ~TkrServerDoNothingTaskInfo() override = default;
};

// The thread that runs one task: Init, then Execute without a deadline of its own; then a session cleanup
// kept meanwhile (which may free the task).
class TkrServerTaskThread : public TkrInitThread {
  public:
    explicit TkrServerTaskThread(TkrServerTaskInfo* aTaskInfo)
        : TkrInitThread(aTaskInfo->ThreadPriority()), sttTaskInfo(aTaskInfo) {}

  protected:
    void InnerExecute() override;

  private:
    TkrServerTaskInfo* sttTaskInfo;  // not owned
};

}  // namespace kr
