#pragma once
// The engine's thread family.
//
// TkrThread runs DoExecute on a thread of its own and hands exceptions of the platform's exception family
// that escape it to DoHandleException instead of losing them. Above it:
// - TkrInternalInitThread: its construction returns only once the thread's start-up step
//   (DoBeforeExecute) has run, and a start-up failure is raised in the creating thread;
// - TkrInternalWaitThread: stays alive after its work until its owner calls AllowExit;
// - TkrInitThread: an init thread that ends as soon as its work ends;
// - TkrTimerThread / TkrSimpleTimerThread: call DoTimer every interval;
// - TkrMessageThread: owns a utility window and runs a message loop.
//
// Threads are engine objects: create them with krNewThread (which runs AfterConstruction, where the
// thread starts, and frees the object again when that raises) and end them with Free (TkrOwned does):
// Free stops the thread the way its class requires and joins it before the object goes. No thread is
// ever detached. A class whose thread body uses members of its own stops the thread in its destructor
// (or is freed with Free, which stops it first).
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "engine/foundation/assertions.h"
#include "engine/foundation/events.h"
#include "engine/foundation/exceptions.h"
#include "engine/foundation/objects.h"
#include "engine/foundation/platform_hooks.h"
#include "platform/sync.h"
#include "platform/thread.h"

namespace kr {

// --- Exception classes ------------------------------------------------------------------------------

KR_DECLARE_EXCEPTION(EkrThread, EkrBaseException);
KR_DECLARE_EXCEPTION(EkrInternalInitThread, EkrThread);
KR_DECLARE_EXCEPTION(EkrInternalWaitThread, EkrInternalInitThread);
KR_DECLARE_EXCEPTION(EkrInitThread, EkrInternalWaitThread);
KR_DECLARE_EXCEPTION(EkrMessageThread, EkrInitThread);

// A reference to an engine exception class: raises an instance made from a code (its text from the error
// table) or from a message.
struct TkrExceptionClass {
    void (*RaiseCode)(uint32_t aErrorCode);
    void (*RaiseMessage)(std::u16string_view aMsg);
};

template <class E>
const TkrExceptionClass& krExceptionClassOf() noexcept {
    static const TkrExceptionClass cls{
        [](uint32_t aErrorCode) { throw E(aErrorCode); },
        [](std::u16string_view aMsg) { throw E(aMsg); },
    };
    return cls;
}

// --- Thread priorities ------------------------------------------------------------------------------

// A priority in the operating system's numbering (-15 idle .. 15 time critical).
using TkrThreadPriority = int32_t;

// "IDLE" (-15), "LOWEST" (-2), "BELOW_NORMAL" (-1), "NORMAL" (0), "ABOVE_NORMAL" (1), "HIGHEST" (2),
// "TIME_CRITICAL" (15); false when there is no match (identifiers compare ignoring case).
bool ThreadPriorityToIdent(TkrThreadPriority aPriority, std::u16string& aIdent);
bool IdentToThreadPriority(std::u16string_view aIdent, TkrThreadPriority& aPriority);

// Names the calling thread (as the system shows it).
void krThreadSetName(std::u16string_view aName);

// --- TkrThread --------------------------------------------------------------------------------------

class TkrThread : public TkrObject {
  public:
    using TkrThreadNotify = std::function<void(TkrThread& aSender)>;

    TkrThread(bool aCreateSuspended, TkrThreadPriority aThreadPriority = os::kThreadPriorityNormal);
    // Terminates the thread and waits for it when it is still running.
    ~TkrThread() override;

    // Names the thread (class name when krtName is empty) and starts it unless it was created suspended.
    void AfterConstruction() override;
    // Stops the thread the way the class requires (krtStop), then frees the object.
    void Free() override;

    // Starts a thread created suspended (nothing when it already runs).
    void Start();
    // Asks the thread to end; the work looks at Terminated.
    void Terminate();
    bool Terminated() const noexcept { return fTerminated.load(std::memory_order_acquire); }
    bool Started() const noexcept { return fStarted.load(std::memory_order_acquire); }
    // The thread has run its body and its OnTerminate handler.
    bool Finished() const noexcept { return fFinishedEvent.IsSet(); }

    // Waits without limit for the thread to end (nothing for a thread never started).
    void WaitFor();
    // Waits up to aTimeout ms for the thread to end; true when it ended. On the main thread the wait also
    // handles messages sent to the main thread (and synchronise calls) meanwhile.
    bool WaitForEx(uint32_t aTimeout);

    os::ThreadId ThreadID() const noexcept { return fThread.Id(); }
    TkrThreadPriority Priority() const noexcept { return fPriority.load(std::memory_order_relaxed); }
    void SetPriority(TkrThreadPriority aPriority);

    // Called on the thread after its body, when set.
    void SetOnTerminate(TkrThreadNotify aHandler) { fOnTerminate = std::move(aHandler); }
    // An exception that ended the thread's body without being handled; null otherwise.
    std::exception_ptr FatalException() const noexcept { return fFatalException; }

    // The thread's name (the class name unless set before AfterConstruction).
    std::u16string krtName;

    // The exception class of this thread class.
    virtual const TkrExceptionClass& krtExceptionClass() const { return krExceptionClassOf<EkrThread>(); }
    // Raises krtExceptionClass with the code's text when aErrorCode is not 0.
    void krtCheck(uint32_t aErrorCode) const {
        if (aErrorCode != 0) krtError(aErrorCode);
    }
    [[noreturn]] void krtError(uint32_t aErrorCode) const {
        krtExceptionClass().RaiseCode(aErrorCode);
        krRaiseRoutineReturned();
    }
    [[noreturn]] void krtError(std::u16string_view aMsg) const {
        krtExceptionClass().RaiseMessage(aMsg);
        krRaiseRoutineReturned();
    }

  protected:
    // The thread body: names the thread, runs DoExecute; an exception of the platform's family that
    // escapes it goes to DoHandleException and is dropped, any other ends the body (FatalException);
    // finally the thread's last converted error is cleared.
    virtual void Execute();
    virtual void DoExecute() {}
    // Runs on the thread inside the handler of the exception (std::current_exception gives it).
    virtual void DoHandleException(os::Exception& aException) { (void)aException; }
    // Calls the OnTerminate handler.
    virtual void DoTerminate();
    // Told when Terminate was called (on the calling thread).
    virtual void TerminatedSet() {}
    // Brings the thread to its end and waits for it: here Terminate and WaitFor.
    virtual void krtStop();

    // What every destructor of the family runs first: the level's own stop when the thread still runs.
    bool krtRunning() const noexcept { return Started() && !fJoined.load(std::memory_order_acquire); }

  private:
    void ThreadBody();
    void Join();

    os::Thread fThread;
    os::Event fFinishedEvent{true, false};
    std::mutex fJoinLock;  // several threads may wait for this one; one of them joins it
    std::atomic<bool> fJoined{false};
    std::atomic<bool> fTerminated{false};
    std::atomic<bool> fStarted{false};
    bool fCreateSuspended;
    std::atomic<TkrThreadPriority> fPriority;
    TkrThreadNotify fOnTerminate;
    std::exception_ptr fFatalException;
};

// Creates a thread object, runs its AfterConstruction and answers it owned; when AfterConstruction
// raises (an init thread's start-up failure), the object is freed and the exception passes on.
template <class T, class... Args>
TkrOwned<T> krNewThread(Args&&... aArgs) {
    TkrOwned<T> thread(new T(std::forward<Args>(aArgs)...));
    thread->AfterConstruction();
    return thread;
}

// --- Init and wait threads --------------------------------------------------------------------------

class TkrInternalInitThread : public TkrThread {
  public:
    explicit TkrInternalInitThread(TkrThreadPriority aThreadPriority = os::kThreadPriorityNormal)
        : TkrThread(false, aThreadPriority) {}
    ~TkrInternalInitThread() override;

    // Starts the thread and waits for its start-up step; a start-up failure is raised here.
    void AfterConstruction() override;
    const TkrExceptionClass& krtExceptionClass() const override {
        return krExceptionClassOf<EkrInternalInitThread>();
    }

  protected:
    // The start-up step, the work and the step after the work (run also when the work failed).
    virtual void DoBeforeExecute() {}
    virtual void InnerExecute() {}
    virtual void DoAfterExecute() {}

    // DoBeforeExecute (a failure marks the thread terminated and is kept for the creator), releases the
    // creator, then InnerExecute and DoAfterExecute.
    void DoExecute() override;

  private:
    void WaitForInit();

    os::Event itInitSemaphore{false, false};  // signalled once, when start-up is over
    std::exception_ptr itInitException;
};

class TkrInternalWaitThread : public TkrInternalInitThread {
  public:
    explicit TkrInternalWaitThread(TkrThreadPriority aThreadPriority = os::kThreadPriorityNormal)
        : TkrInternalInitThread(aThreadPriority) {}
    ~TkrInternalWaitThread() override;

    // Lets the thread end after its work.
    void AllowExit() { wtWaitSemaphore.Set(); }
    // The work is over and the thread waits for AllowExit.
    bool Waiting() const noexcept { return wtWaiting.load(std::memory_order_acquire); }

    const TkrExceptionClass& krtExceptionClass() const override {
        return krExceptionClassOf<EkrInternalWaitThread>();
    }

  protected:
    // Waits for AllowExit (handling messages sent to the thread meanwhile).
    void DoAfterExecute() override;
    void krtStop() override;

  private:
    std::atomic<bool> wtWaiting{false};
    os::Event wtWaitSemaphore{true, false};  // signalled by AllowExit
};

class TkrInitThread : public TkrInternalWaitThread {
  public:
    explicit TkrInitThread(TkrThreadPriority aThreadPriority = os::kThreadPriorityNormal)
        : TkrInternalWaitThread(aThreadPriority) {}

    // Waits for start-up, then allows the thread to end with its work.
    void AfterConstruction() override;
    const TkrExceptionClass& krtExceptionClass() const override {
        return krExceptionClassOf<EkrInitThread>();
    }
};

// --- Timer threads ----------------------------------------------------------------------------------

class TkrTimerThread : public TkrInitThread {
  public:
    // An interval of 0 waits until the timer event is signalled.
    explicit TkrTimerThread(uint32_t aInterval, TkrThreadPriority aThreadPriority = os::kThreadPriorityNormal)
        : TkrInitThread(aThreadPriority), ttTimerInterval(aInterval) {}
    ~TkrTimerThread() override;

    uint32_t Interval() const noexcept { return ttTimerInterval.load(std::memory_order_relaxed); }
    // Takes effect from the next wait.
    void SetInterval(uint32_t aInterval) noexcept {
        ttTimerInterval.store(aInterval, std::memory_order_relaxed);
    }
    // Starts the next tick at once.
    void Signal() { ttTimerEvent.SignalEvent(); }

  protected:
    // Called on every tick.
    virtual void DoTimer() = 0;
    // Until terminated: waits the interval (from the end of one tick to the start of the next) or for the
    // event, then ticks; an exception of the platform's family from DoTimer goes to DoHandleException.
    void InnerExecute() override;
    // Marks the thread terminated and signals the event, so that it leaves its wait at once.
    void krtStop() override;

  private:
    TkrEvent ttTimerEvent;
    std::atomic<uint32_t> ttTimerInterval;
};

class TkrSimpleTimerThread : public TkrTimerThread {
  public:
    using TkrTimerCallback = std::function<void(TkrSimpleTimerThread& aThread)>;

    TkrSimpleTimerThread(uint32_t aInterval, TkrThreadPriority aThreadPriority, TkrTimerCallback aCallback)
        : TkrTimerThread(aInterval, aThreadPriority), sttCallback(std::move(aCallback)) {}
    ~TkrSimpleTimerThread() override;

  protected:
    void DoTimer() override {
        if (sttCallback) sttCallback(*this);
    }

  private:
    TkrTimerCallback sttCallback;
};

// --- Message threads --------------------------------------------------------------------------------

inline constexpr std::u16string_view krMissingPlatformImplementationText =
    u"A platform implementation unit (e.g. krpvPlatformImplementation or Fmx.krpvPlatformImplementation) "
    u"must be added to the USES clause.";

class TkrMessageThread : public TkrInitThread {
  public:
    explicit TkrMessageThread(TkrThreadPriority aThreadPriority = os::kThreadPriorityNormal)
        : TkrInitThread(aThreadPriority) {}
    ~TkrMessageThread() override;

    // The thread's window (0 before start-up and after the loop).
    TkrWindowHandle Handle() const noexcept { return mtHandle.load(std::memory_order_acquire); }

    // Sends a message to the thread's window and answers its result.
    int64_t PerformSend(uint32_t aMsg, uint64_t aWParam = 0, int64_t aLParam = 0);
    // Posts a message to the thread's window.
    bool PerformPost(uint32_t aMsg, uint64_t aWParam = 0, int64_t aLParam = 0);
    // Posts a message without window to the thread's queue (DoBeforeDispatch sees it).
    bool PostThreadMessage(uint32_t aMsg, uint64_t aWParam = 0, int64_t aLParam = 0);
    void PostQuitMessage() { PostThreadMessage(WM_QUIT); }
    // Unless the thread has ended, posts WM_QUIT, marks it terminated and waits for it to end.
    void WaitForQuit();

    const TkrExceptionClass& krtExceptionClass() const override {
        return krExceptionClassOf<EkrMessageThread>();
    }

  protected:
    // Creates the thread's window, whose messages go to DoDispatch; raises EkrMessageThread when no
    // platform implementation provides windows.
    void DoBeforeExecute() override;
    // The inherited steps, then the window is destroyed (in every case).
    void DoExecute() override;
    // The message loop (see the implementation).
    void InnerExecute() override;
    // Wakes the message loop so that it sees the flag.
    void TerminatedSet() override;
    void krtStop() override;

    // Hands a message of the window to the object's handlers; the base passes it to DefaultHandler.
    virtual void DoDispatch(TkrMessage& aMessage) { DefaultHandler(aMessage); }
    virtual void DoAfterDispatch(TkrMessage& aMessage, int64_t aResult) {
        (void)aMessage;
        (void)aResult;
    }
    virtual void DoBeforeDispatch(TkrMessage& aMessage, bool& aHandled) {
        (void)aMessage;
        (void)aHandled;
    }
    virtual void DoIdle(TkrMessage& aMessage, bool& aWait) {
        (void)aMessage;
        (void)aWait;
    }
    // Messages no handler took: the system's default (result 0).
    virtual void DefaultHandler(TkrMessage& aMessage) { aMessage.Result = 0; }

  private:
    std::atomic<TkrWindowHandle> mtHandle{0};
};

}  // namespace kr
