/*
 * Runs the life of a thread object: Start launches ThreadBody, which calls Execute and through it
 * the class's DoExecute, then DoTerminate, and last sets the finished event that waiters look for.
 * Stopping goes through krtStop, where each class adds what its own thread needs to leave a wait
 * before the base marks it terminated and joins it. Init threads split DoExecute into start-up,
 * work and after-work steps, and the timer and message loops run as the work step.
 */
#include "engine/foundation/threads.h"

#include <utility>

#include "platform/string_list.h"

namespace kr {

namespace {

struct PriorityIdent {
    TkrThreadPriority priority;
    std::u16string_view ident;
};

// Both lookups search this table, so a value between the entries, such as 5, has no identifier,
// and on a miss the output argument stays unchanged.
constexpr PriorityIdent kPriorityIdents[] = {
    {os::kThreadPriorityIdle, u"IDLE"},
    {os::kThreadPriorityLowest, u"LOWEST"},
    {os::kThreadPriorityBelowNormal, u"BELOW_NORMAL"},
    {os::kThreadPriorityNormal, u"NORMAL"},
    {os::kThreadPriorityAboveNormal, u"ABOVE_NORMAL"},
    {os::kThreadPriorityHighest, u"HIGHEST"},
    {os::kThreadPriorityTimeCritical, u"TIME_CRITICAL"},
};

}  // namespace

bool ThreadPriorityToIdent(TkrThreadPriority aPriority, std::u16string& aIdent) {
    for (const PriorityIdent& entry : kPriorityIdents) {
        if (entry.priority == aPriority) {
            aIdent.assign(entry.ident);
            return true;
        }
    }
    return false;
}

bool IdentToThreadPriority(std::u16string_view aIdent, TkrThreadPriority& aPriority) {
    for (const PriorityIdent& entry : kPriorityIdents) {
        if (os::CaseFoldEquals(entry.ident, aIdent)) {
            aPriority = entry.priority;
            return true;
        }
    }
    return false;
}

void krThreadSetName(std::u16string_view aName) { os::SetCurrentThreadName(aName); }

// --- TkrThread --------------------------------------------------------------------------------------

TkrThread::TkrThread(bool aCreateSuspended, TkrThreadPriority aThreadPriority)
    : fCreateSuspended(aCreateSuspended), fPriority(aThreadPriority) {}

TkrThread::~TkrThread() {
    // Virtual calls no longer reach derived classes in a destructor, so each level names its own
    // stop. After the first one has joined the thread, krtRunning is false and the base
    // destructors skip theirs.
    if (krtRunning()) TkrThread::krtStop();
}

void TkrThread::AfterConstruction() {
    if (krtName.empty()) krtName = ClassName();
    if (!fCreateSuspended) Start();
}

void TkrThread::Free() {
    // The object is still complete here, so the virtual call reaches the most derived stop, and
    // the thread is joined before any member goes.
    krtStop();
    delete this;
}

void TkrThread::Start() {
    // The exchange lets only the first caller go on, even when two threads call Start together.
    if (fStarted.exchange(true, std::memory_order_acq_rel)) return;
    try {
        fThread.Start([this] { ThreadBody(); }, krtName);
    } catch (...) {
        // No thread came up: nothing to wait for or to join.
        fJoined.store(true, std::memory_order_release);
        // fStarted stays true after a failed start, so a later wait gets as far as this event and
        // must find it set.
        fFinishedEvent.Set();
        throw;
    }
    // A priority set before the start was only stored, and is applied here.
    const TkrThreadPriority priority = Priority();
    if (priority != os::kThreadPriorityNormal) fThread.SetPriority(priority);
}

void TkrThread::Terminate() {
    // The flag goes up before TerminatedSet, so a thread woken by that call sees it.
    fTerminated.store(true, std::memory_order_release);
    TerminatedSet();
}

void TkrThread::WaitFor() { WaitForEx(os::INFINITE); }

bool TkrThread::WaitForEx(uint32_t aTimeout) {
    if (!Started()) return true;
    if (fThread.Id() == os::CurrentThreadId()) krtError(u"A thread cannot wait for itself");
    // On a timeout the thread is left unjoined, and a later call can wait again.
    if (!krWaitHandlingSentMessages(fFinishedEvent, aTimeout)) return false;
    Join();
    return true;
}

void TkrThread::Join() {
    // A second waiter blocks here until the first has joined, then finds nothing joinable and
    // returns.
    std::lock_guard guard(fJoinLock);
    if (!fThread.Joinable()) return;
    fThread.Join();
    fJoined.store(true, std::memory_order_release);
}

void TkrThread::SetPriority(TkrThreadPriority aPriority) {
    fPriority.store(aPriority, std::memory_order_relaxed);
    if (Started()) fThread.SetPriority(aPriority);
}

void TkrThread::krtStop() {
    Terminate();
    WaitFor();
}

void TkrThread::DoTerminate() {
    if (fOnTerminate) fOnTerminate(*this);
}

void TkrThread::Execute() {
    // As a local object it clears the error on every way out, after DoHandleException has run.
    struct ClearLastConverted {
        ~ClearLastConverted() { EkrBaseException::SetLastConvertedException(0, std::u16string_view()); }
    } clearLastConverted;
    krThreadSetName(krtName);
    try {
        DoExecute();
    } catch (os::Exception& e) {
        DoHandleException(e);
    }
}

void TkrThread::ThreadBody() {
    try {
        // A thread terminated before it got here skips its body, but still runs DoTerminate and
        // sets the event.
        if (!Terminated()) Execute();
    } catch (...) {
        fFatalException = std::current_exception();
    }
    try {
        DoTerminate();
    } catch (...) {
        // The body's exception wins over a later one from the handler.
        if (!fFatalException) fFatalException = std::current_exception();
    }
    // Comes last, so that fFatalException is settled before a waiter returns.
    fFinishedEvent.Set();
}

// --- Init and wait threads --------------------------------------------------------------------------

TkrInternalInitThread::~TkrInternalInitThread() {
    if (krtRunning()) TkrThread::krtStop();
}

void TkrInternalInitThread::AfterConstruction() {
    TkrThread::AfterConstruction();
    WaitForInit();
}

void TkrInternalInitThread::WaitForInit() {
    krWaitHandlingSentMessages(itInitSemaphore, os::INFINITE);
    // The exchange empties the member, so the failure is raised once.
    if (itInitException) std::rethrow_exception(std::exchange(itInitException, nullptr));
}

void TkrInternalInitThread::DoExecute() {
    bool started = true;
    try {
        DoBeforeExecute();
    } catch (...) {
        started = false;
        itInitException = std::current_exception();
        Terminate();
    }
    // Set on success and failure alike, or the creator would wait forever; the exception is stored
    // beforehand because the creator reads it right after waking.
    itInitSemaphore.Set();
    if (!started) return;
    try {
        InnerExecute();
    } catch (...) {
        // The after-work step runs before the exception travels on to Execute.
        DoAfterExecute();
        throw;
    }
    DoAfterExecute();
}

TkrInternalWaitThread::~TkrInternalWaitThread() {
    // DoAfterExecute waits without limit, so exit must be allowed before the stop waits for the
    // thread. The event may be set early; the later wait then ends at once.
    AllowExit();
    if (krtRunning()) TkrThread::krtStop();
}

void TkrInternalWaitThread::DoAfterExecute() {
    wtWaiting.store(true, std::memory_order_release);
    krMsgWaitFor(wtWaitSemaphore, os::INFINITE);
}

void TkrInternalWaitThread::krtStop() {
    AllowExit();
    TkrInternalInitThread::krtStop();
}

void TkrInitThread::AfterConstruction() {
    TkrInternalWaitThread::AfterConstruction();
    AllowExit();
}

// --- Timer threads ----------------------------------------------------------------------------------

TkrTimerThread::~TkrTimerThread() {
    if (krtRunning()) TkrTimerThread::krtStop();
}

void TkrTimerThread::InnerExecute() {
    while (!Terminated()) {
        // The wait comes before the tick, so the first DoTimer call follows one interval or a
        // signal, and a changed interval is read on the next round.
        ttTimerEvent.WaitForQuietly(Interval());  // 0: until signalled
        if (Terminated()) break;
        try {
            DoTimer();
        } catch (os::Exception& e) {
            DoHandleException(e);
        }
    }
}

void TkrTimerThread::krtStop() {
    // Set before the signal, so the woken thread finds the flag and leaves without another tick.
    Terminate();
    ttTimerEvent.SignalEvent();
    TkrInitThread::krtStop();
}

TkrSimpleTimerThread::~TkrSimpleTimerThread() {
    // Stops the thread while sttCallback, which DoTimer calls, still exists.
    if (krtRunning()) TkrTimerThread::krtStop();
}

// --- Message threads --------------------------------------------------------------------------------

TkrMessageThread::~TkrMessageThread() {
    if (krtRunning()) TkrMessageThread::krtStop();
}

int64_t TkrMessageThread::PerformSend(uint32_t aMsg, uint64_t aWParam, int64_t aLParam) {
    return krSendMessage(Handle(), aMsg, aWParam, aLParam);
}

bool TkrMessageThread::PerformPost(uint32_t aMsg, uint64_t aWParam, int64_t aLParam) {
    return krPostMessage(Handle(), aMsg, aWParam, aLParam);
}

bool TkrMessageThread::PostThreadMessage(uint32_t aMsg, uint64_t aWParam, int64_t aLParam) {
    return krPostThreadMessage(ThreadID(), aMsg, aWParam, aLParam);
}

void TkrMessageThread::WaitForQuit() {
    if (Started() && !Terminated()) {
        PostQuitMessage();
        Terminate();
    }
    WaitFor();
}

void TkrMessageThread::DoBeforeExecute() {
    const TkrAllocateWindowHook allocate = krPlatformHooks().AllocateWindow.load(std::memory_order_acquire);
    if (allocate == nullptr) krtError(krMissingPlatformImplementationText);
    // Runs on the new thread, because a window's messages go to the thread that created it. An
    // exception here counts as a start-up failure and reaches the creator.
    mtHandle.store(allocate([this](TkrMessage& aMessage) { DoDispatch(aMessage); }),
                   std::memory_order_release);
}

void TkrMessageThread::DoExecute() {
    struct DestroyWindow {
        TkrMessageThread& thread;
        ~DestroyWindow() {
            // Handle() turns 0 before the window is destroyed, so TerminatedSet stops posting from
            // then on.
            const TkrWindowHandle handle = thread.mtHandle.exchange(0, std::memory_order_acq_rel);
            if (handle == 0) return;
            const TkrDeallocateWindowHook deallocate =
                krPlatformHooks().DeallocateWindow.load(std::memory_order_acquire);
            if (deallocate != nullptr)
                deallocate(handle);
            else
                krDestroyUtilWindow(handle);
        }
    } destroyWindow{*this};
    TkrInitThread::DoExecute();
}

void TkrMessageThread::InnerExecute() {
    // Takes one message per round and calls DoIdle only when the queue is empty. WM_QUIT is not
    // dispatched; it sets the flag that ends the loop.
    while (!Terminated()) {
        TkrMessage message;
        if (krPeekMessage(message, true)) {
            if (message.Msg == WM_QUIT) {
                Terminate();
                continue;
            }
            try {
                bool handled = false;
                DoBeforeDispatch(message, handled);
                if (!handled) {
                    const int64_t result = krDispatchMessage(message);
                    DoAfterDispatch(message, result);
                }
            } catch (os::Exception& e) {
                DoHandleException(e);
            }
            continue;
        }
        bool wait = true;
        try {
            DoIdle(message, wait);
        } catch (os::Exception& e) {
            DoHandleException(e);
            // DoIdle may have cleared wait before raising; waiting anyway keeps a handler that
            // fails each time from spinning the loop.
            wait = true;
        }
        if (wait && !Terminated()) krWaitMessage();
    }
}

void TkrMessageThread::TerminatedSet() {
    // The empty message ends krWaitMessage. Without a window there is no loop to wake.
    if (Handle() != 0) krPostThreadMessage(ThreadID(), WM_NULL);
}

void TkrMessageThread::krtStop() {
    // This waits for the thread before the inherited stop calls AllowExit. It can finish because
    // AfterConstruction has already allowed the exit, and a thread whose start-up failed never
    // reaches that wait.
    WaitForQuit();
    TkrInitThread::krtStop();
}

}  // namespace kr
