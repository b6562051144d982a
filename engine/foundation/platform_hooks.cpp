/*
 * Gives threads message queues and windows without a window system, and builds timers, message
 * dialogs and application calls on them. A window belongs to the thread that creates it: posted
 * messages wait in that thread's queue until it peeks and dispatches them, while a message sent
 * from another thread blocks its sender until it is answered. A sender that has a queue handles
 * messages sent to it while it waits, so two threads may send to each other. The hook table is
 * filled while at least one use is counted, and static initialisation takes one.
 */
#include "engine/foundation/platform_hooks.h"

#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/foundation/objects.h"
#include "platform/clock.h"
#include "platform/exceptions.h"
#include "platform/sync.h"
#include "platform/text.h"

namespace kr {

namespace {

// --- Thread message queues --------------------------------------------------------------------------

// A message sent to another thread (or a call to run there) and its answer.
struct SentItem {
    TkrMessage message;
    const std::function<void()>* call = nullptr;  // a synchronise call instead of a message
    // An exception from the window procedure or the call, kept here so that SendAndWait can
    // rethrow it on the sender's thread.
    std::exception_ptr failure;
    os::Event done{true, false};
};

// One thread's two inboxes, both first in, first out: fPosted owns copies of messages, fSent holds
// pointers to items that live on the senders' stacks. Both lists and fClosed are guarded by fLock.
class MessageQueue {
  public:
    explicit MessageQueue(os::ThreadId aOwner) : fOwner(aOwner) {}

    os::ThreadId Owner() const noexcept { return fOwner; }
    // Set for every message posted or sent; only the owning thread waits on it.
    os::Event& Wake() noexcept { return fWake; }

    bool Post(const TkrMessage& aMessage) {
        {
            std::lock_guard guard(fLock);
            if (fClosed) return false;
            fPosted.push_back(aMessage);
        }
        // Signalled after the push: an owner woken earlier could find the queue empty and go back
        // to sleep.
        fWake.Set();
        return true;
    }

    bool Send(SentItem* aItem) {
        {
            std::lock_guard guard(fLock);
            // Tested under the lock that Close takes, so an item is either refused here or queued
            // before Close swaps the list out; it cannot slip in afterwards and leave its sender
            // waiting.
            if (fClosed) return false;
            fSent.push_back(aItem);
        }
        fWake.Set();
        return true;
    }

    SentItem* TakeSent() {
        std::lock_guard guard(fLock);
        if (fSent.empty()) return nullptr;
        SentItem* item = fSent.front();
        fSent.pop_front();
        return item;
    }

    // With aRemove false the front message is copied and stays, so the next call returns it again;
    // on an empty queue aMessage is left untouched.
    bool TakePosted(TkrMessage& aMessage, bool aRemove) {
        std::lock_guard guard(fLock);
        if (fPosted.empty()) return false;
        aMessage = fPosted.front();
        if (aRemove) fPosted.pop_front();
        return true;
    }

    bool HasPosted() {
        std::lock_guard guard(fLock);
        return !fPosted.empty();
    }

    // The owning thread ends: no further messages are taken, and every sender still waiting is answered.
    void Close() {
        std::deque<SentItem*> waiting;
        {
            std::lock_guard guard(fLock);
            fClosed = true;
            waiting.swap(fSent);
            fPosted.clear();
        }
        // A message answered here was not run: it carries no failure, and krSendMessage returns
        // the 0 its Result started with.
        for (SentItem* item : waiting) item->done.Set();
    }

  private:
    const os::ThreadId fOwner;
    std::mutex fLock;
    std::deque<TkrMessage> fPosted;
    std::deque<SentItem*> fSent;
    os::Event fWake{false, false};
    bool fClosed = false;
};

std::mutex gQueuesLock;
// Allocated once and not freed, so that the map still exists when a thread's QueueHolder is
// destroyed late in the program's shutdown.
std::unordered_map<os::ThreadId, std::shared_ptr<MessageQueue>>& Queues() {
    static auto* queues = new std::unordered_map<os::ThreadId, std::shared_ptr<MessageQueue>>();
    return *queues;
}

// The calling thread's queue, removed and closed when the thread ends.
struct QueueHolder {
    std::shared_ptr<MessageQueue> queue;
    ~QueueHolder() {
        if (!queue) return;
        {
            // Removed from the map first, so QueueOf stops finding it; window records may still
            // hold the queue, and their posts and sends then fail on fClosed.
            std::lock_guard guard(gQueuesLock);
            Queues().erase(queue->Owner());
        }
        queue->Close();
    }
};
thread_local QueueHolder tQueue;

// Creates and registers the queue on the thread's first call; from then on it returns the
// thread-local one without a lock. While a thread has no queue, krPostThreadMessage to it returns
// false.
MessageQueue& CurrentQueue() {
    if (!tQueue.queue) {
        auto queue = std::make_shared<MessageQueue>(os::CurrentThreadId());
        std::lock_guard guard(gQueuesLock);
        Queues()[queue->Owner()] = queue;
        tQueue.queue = std::move(queue);
    }
    return *tQueue.queue;
}

std::shared_ptr<MessageQueue> QueueOf(os::ThreadId aThread) {
    std::lock_guard guard(gQueuesLock);
    auto found = Queues().find(aThread);
    return found != Queues().end() ? found->second : nullptr;
}

// --- Utility windows --------------------------------------------------------------------------------

struct WindowRecord {
    std::shared_ptr<MessageQueue> queue;
    std::shared_ptr<const TkrWndMethod> method;  // none: the default window procedure
};

std::mutex gWindowsLock;
std::unordered_map<TkrWindowHandle, WindowRecord>& Windows() {
    static auto* windows = new std::unordered_map<TkrWindowHandle, WindowRecord>();
    return *windows;
}
TkrWindowHandle gNextWindow = 1;

bool FindWindow(TkrWindowHandle aWindow, WindowRecord& aRecord) {
    std::lock_guard guard(gWindowsLock);
    auto found = Windows().find(aWindow);
    if (found == Windows().end()) return false;
    // A copy, because the lock ends with this function: the procedure then runs unlocked, may
    // create or destroy windows itself, and stays alive through its shared pointer even when its
    // window is destroyed meanwhile.
    aRecord = found->second;
    return true;
}

// Runs the window's procedure for the message on the calling thread.
int64_t CallWindow(TkrMessage& aMessage) {
    WindowRecord record;
    if (!FindWindow(aMessage.Window, record)) return 0;
    if (!record.method) return krDefaultWindowProc(aMessage);
    aMessage.Result = 0;
    (*record.method)(aMessage);
    return aMessage.Result;
}

void HandleSent(SentItem* aItem) {
    try {
        if (aItem->call != nullptr)
            (*aItem->call)();
        else
            aItem->message.Result = CallWindow(aItem->message);
    } catch (...) {
        aItem->failure = std::current_exception();
    }
    aItem->done.Set();  // the sender may free the item from here on
}

int ProcessSentOf(MessageQueue& aQueue) {
    int handled = 0;
    while (SentItem* item = aQueue.TakeSent()) {
        HandleSent(item);
        ++handled;
    }
    return handled;
}

// Waits for aEvent; a thread with a message queue handles messages sent to it meanwhile. The time-out
// counts from the start of the wait.
bool WaitHandlingSent(os::Event& aEvent, uint32_t aTimeoutMs, MessageQueue* aQueue) {
    if (aQueue == nullptr) return aEvent.WaitFor(aTimeoutMs) == os::wrSignaled;
    const uint64_t start = os::TickCount64();
    for (;;) {
        uint32_t remaining = os::INFINITE;
        if (aTimeoutMs != os::INFINITE) {
            const uint64_t passed = os::TickCount64() - start;
            // With a time-out of 100, 30 ms gone leave 70, and 130 gone leave 0 rather than a
            // wrapped unsigned value.
            remaining = passed >= aTimeoutMs ? 0 : static_cast<uint32_t>(aTimeoutMs - passed);
        }
        const int index = os::WaitForAny({&aEvent, &aQueue->Wake()}, remaining);
        if (index == 0) return true;
        if (index == os::kWaitAnyTimeout) return false;
        // The wake event also fires for posted messages. These stay in the queue, and because
        // krWaitMessage looks at the queue before it sleeps, a signal used up here loses none of
        // them.
        ProcessSentOf(*aQueue);
    }
}

// Sends the item to the queue's thread and waits for its answer; false when the thread has no queue.
bool SendAndWait(MessageQueue& aTarget, SentItem& aItem) {
    if (!aTarget.Send(&aItem)) return false;
    // Has to wait without limit: the item lives on the caller's stack and the other thread writes
    // to it until done is set. The queue passed is null for a thread without one, which then just
    // blocks.
    WaitHandlingSent(aItem.done, os::INFINITE, tQueue.queue.get());
    if (aItem.failure) std::rethrow_exception(aItem.failure);
    return true;
}

os::ThreadId MainThreadIdInit() noexcept {
    // Fixed by the first call, which must come from the main thread; gProcessStart calls this
    // during static initialisation.
    static const os::ThreadId id = os::CurrentThreadId();
    return id;
}

std::atomic<bool> gTerminated{false};
std::atomic<TkrMessageDialogPresenter> gPresenter{nullptr};

void WriteToStandardError(std::u16string_view aText) {
    const std::string text = os::Utf16ToUtf8(aText);
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

int32_t ConsolePresenter(std::u16string_view aText, TkrMsgDlgType aType, TkrMsgDlgButtons, int32_t) {
    static constexpr std::u16string_view kCaptions[] = {u"Warning", u"Error", u"Information", u"Confirm",
                                                        u"Message"};
    std::u16string line(kCaptions[aType <= mtCustom ? aType : mtCustom]);
    line.append(u": ").append(aText);
    WriteToStandardError(line);
    return mrNone;
}

int32_t PlatformMessageDlg(std::u16string_view aText, int32_t aKind, uint32_t aButtons,
                           int32_t aHelpContext) {
    TkrMessageDialogPresenter presenter = gPresenter.load(std::memory_order_acquire);
    // Without a presenter the text goes to standard error, and the mrNone that comes back becomes
    // answer 10.
    if (presenter == nullptr) presenter = ConsolePresenter;
    return krMsgDlgAnswerOfResult(
        presenter(aText, krMsgDlgTypeOfKind(aKind), krMsgDlgButtonsOfBits(aButtons), aHelpContext));
}

// --- Timers -----------------------------------------------------------------------------------------

class TkrTimer final : public TkrInterfacedObject, public IkrTimer {
  public:
    // The window belongs to the thread that creates the timer, so the handler runs there, when
    // that thread dispatches its messages; the ticker thread just posts WM_TIMER. A new timer is
    // enabled with an interval of 1000 but does not tick until a handler is set.
    TkrTimer() : fWindow(krCreateUtilWindow([this](TkrMessage& aMessage) { WindowMethod(aMessage); })) {}

    os::HRESULT QueryInterface(const os::Guid& aIID, IInterface** aObj) noexcept override {
        return TkrInterfacedObject::QueryInterface(aIID, aObj);
    }
    int32_t AddRef() noexcept override { return TkrInterfacedObject::AddRef(); }
    int32_t Release() noexcept override { return TkrInterfacedObject::Release(); }

    bool GetEnabled() override { return Read(fEnabled); }
    void SetEnabled(bool aValue) override { Change(fEnabled, aValue); }
    uint32_t GetInterval() override { return Read(fInterval); }
    void SetInterval(uint32_t aValue) override { Change(fInterval, aValue); }
    TkrTimerEvent GetOnTimer() override {
        std::lock_guard guard(fLock);
        return fOnTimer ? *fOnTimer : TkrTimerEvent();
    }
    void SetOnTimer(TkrTimerEvent aValue) override {
        std::lock_guard guard(fLock);
        // Shared, so a handler that replaces itself while running is not destroyed under its own
        // call: WindowMethod holds a copy. An empty function is stored as null, which Restart
        // takes as no handler.
        fOnTimer = aValue ? std::make_shared<const TkrTimerEvent>(std::move(aValue)) : nullptr;
        Restart();
    }

  protected:
    IInterface* ioFindInterface(const os::Guid& aIID) noexcept override {
        if (aIID == IkrTimer::IID) return static_cast<IkrTimer*>(this);
        return TkrInterfacedObject::ioFindInterface(aIID);
    }

  private:
    template <class T>
    T Read(const T& aField) {
        std::lock_guard guard(fLock);
        return aField;
    }
    // A changed setting restarts the ticker.
    template <class T>
    void Change(T& aField, T aValue) {
        std::lock_guard guard(fLock);
        if (aField == aValue) return;
        aField = aValue;
        Restart();
    }

    ~TkrTimer() override {
        {
            std::lock_guard guard(fLock);
            // The ticker goes first, since it posts to fWindow. A WM_TIMER still queued once the
            // window is gone finds no record, and CallWindow answers 0 without touching the timer.
            StopTicker();
        }
        krDestroyUtilWindow(fWindow);
    }

    // Caller holds fLock.
    void StopTicker() {
        if (!fTicker.Joinable()) return;
        fStop.Set();
        // Joined with fLock held, so the ticker body must not take fLock; this is why it works on
        // its own copy of the interval.
        fTicker.Join();
    }

    // Caller holds fLock.
    void Restart() {
        StopTicker();
        if (!fEnabled || fInterval == 0 || !fOnTimer) return;
        // Cleared once the old ticker has been joined; earlier, that ticker could miss the stop
        // and the join would not end.
        fStop.Reset();
        const uint32_t interval = fInterval;
        fTicker.Start(
            [this, interval] {
                while (fStop.WaitFor(interval) == os::wrTimeout) {
                    // At most one tick waits in the queue. If the owner is busy for 35 ms at an
                    // interval of 10, the ticks after the first find the flag set and are dropped
                    // instead of piling up.
                    if (!fTickPending.exchange(true)) krPostMessage(fWindow, WM_TIMER);
                }
            },
            u"krTimer");
    }

    void WindowMethod(TkrMessage& aMessage) {
        if (aMessage.Msg != WM_TIMER) {
            aMessage.Result = krDefaultWindowProc(aMessage);
            return;
        }
        // Cleared before the handler runs, so that a tick falling due during a long handler is
        // queued for afterwards.
        fTickPending.store(false);
        std::shared_ptr<const TkrTimerEvent> handler;
        {
            std::lock_guard guard(fLock);
            if (fEnabled) handler = fOnTimer;
        }
        // Called without the lock: a handler may then wait for another thread that is reading or
        // changing this timer.
        if (handler) (*handler)();
    }

    std::recursive_mutex fLock;
    bool fEnabled = true;
    uint32_t fInterval = 1000;
    std::shared_ptr<const TkrTimerEvent> fOnTimer;
    const TkrWindowHandle fWindow;
    os::Event fStop{true, false};
    std::atomic<bool> fTickPending{false};
    os::Thread fTicker;
};

Ref<IkrTimer> CreateTimerHook() { return krCreateTimer(); }
TkrWindowHandle AllocateWindowHook(TkrWndMethod aMethod) { return krCreateUtilWindow(std::move(aMethod)); }

std::mutex gUseLock;
int gUseCount = 0;

// The process uses the non-visual implementation from the start (and its main thread has a queue).
struct ProcessStart {
    ProcessStart() {
        MainThreadIdInit();
        CurrentQueue();
        krPlatformImplementationStart();
    }
} gProcessStart;

}  // namespace

// --- Messages ---------------------------------------------------------------------------------------

bool krPostMessage(TkrWindowHandle aWindow, uint32_t aMsg, uint64_t aWParam, int64_t aLParam) {
    WindowRecord record;
    if (!FindWindow(aWindow, record)) return false;
    return record.queue->Post(TkrMessage{aWindow, aMsg, aWParam, aLParam, 0});
}

int64_t krSendMessage(TkrWindowHandle aWindow, uint32_t aMsg, uint64_t aWParam, int64_t aLParam) {
    WindowRecord record;
    if (!FindWindow(aWindow, record)) return 0;
    if (record.queue->Owner() == os::CurrentThreadId()) {
        TkrMessage message{aWindow, aMsg, aWParam, aLParam, 0};
        return CallWindow(message);
    }
    SentItem item;
    item.message = TkrMessage{aWindow, aMsg, aWParam, aLParam, 0};
    if (!SendAndWait(*record.queue, item)) return 0;
    return item.message.Result;
}

bool krPostThreadMessage(os::ThreadId aThread, uint32_t aMsg, uint64_t aWParam, int64_t aLParam) {
    std::shared_ptr<MessageQueue> queue = QueueOf(aThread);
    return queue && queue->Post(TkrMessage{0, aMsg, aWParam, aLParam, 0});
}

void krPostQuitMessage(int32_t aExitCode) {
    // Widened through int64_t to keep the sign: -1 becomes all ones and reads back as -1. The
    // message goes behind those already posted, which are delivered first.
    CurrentQueue().Post(TkrMessage{0, WM_QUIT, static_cast<uint64_t>(static_cast<int64_t>(aExitCode)), 0, 0});
}

bool krPeekMessage(TkrMessage& aMessage, bool aRemove) {
    MessageQueue& queue = CurrentQueue();
    ProcessSentOf(queue);
    return queue.TakePosted(aMessage, aRemove);
}

void krWaitMessage() {
    MessageQueue& queue = CurrentQueue();
    for (;;) {
        // Both queues are looked at before sleeping, so what arrived earlier is seen, and a signal
        // left over from handled messages just costs one more turn. Handling a sent message does
        // not end the wait; a posted one does.
        ProcessSentOf(queue);
        if (queue.HasPosted()) return;
        queue.Wake().WaitFor(os::INFINITE);
    }
}

int64_t krDispatchMessage(TkrMessage& aMessage) {
    if (aMessage.Window == 0) return 0;
    aMessage.Result = CallWindow(aMessage);
    return aMessage.Result;
}

int krProcessSentMessages() { return ProcessSentOf(CurrentQueue()); }

// --- Main thread and synchronisation ----------------------------------------------------------------

os::ThreadId krMainThreadID() noexcept { return MainThreadIdInit(); }

bool krIsMainThread() noexcept { return os::CurrentThreadId() == krMainThreadID(); }

void krSynchronize(const std::function<void()>& aMethod) {
    if (krIsMainThread()) {
        aMethod();
        return;
    }
    std::shared_ptr<MessageQueue> main = QueueOf(krMainThreadID());
    SentItem item;
    item.call = &aMethod;
    // Without a main thread to ask (the program is ending) the caller runs the method itself.
    if (!main || !SendAndWait(*main, item)) aMethod();
}

bool krWaitHandlingSentMessages(os::Event& aWaitable, uint32_t aTimeoutMs) {
    // Handles sent messages on the main thread and blocks plainly on others, even those with a
    // queue; krMsgWaitFor handles them on a thread that already has one.
    return WaitHandlingSent(aWaitable, aTimeoutMs, krIsMainThread() ? &CurrentQueue() : nullptr);
}

bool krMsgWaitFor(os::Event& aWaitable, uint32_t aTimeoutMs) {
    return WaitHandlingSent(aWaitable, aTimeoutMs, tQueue.queue.get());
}

// --- Message dialogs --------------------------------------------------------------------------------

TkrMsgDlgType krMsgDlgTypeOfKind(int32_t aKind) noexcept {
    return aKind >= 0 && aKind <= 3 ? static_cast<TkrMsgDlgType>(aKind) : mtCustom;
}

TkrMsgDlgButtons krMsgDlgButtonsOfBits(uint32_t aBits) noexcept { return aBits & ((1u << (mbHelp + 1)) - 1); }

int32_t krMsgDlgAnswerOfResult(int32_t aModalResult) noexcept {
    switch (aModalResult) {
        case mrYes:
            return 0;
        case mrNo:
            return 1;
        case mrOk:
            return 2;
        case mrCancel:
            return 3;
        case mrAbort:
            return 4;
        case mrRetry:
            return 5;
        case mrIgnore:
            return 6;
        case mrAll:
            return 7;
        case mrNoToAll:
            return 8;
        case mrYesToAll:
            return 9;
        default:
            return 10;
    }
}

void krSetMessageDialogPresenter(TkrMessageDialogPresenter aPresenter) noexcept {
    gPresenter.store(aPresenter, std::memory_order_release);
}

// --- Hooks ------------------------------------------------------------------------------------------

TkrPlatformHooks& krPlatformHooks() noexcept {
    static TkrPlatformHooks hooks;
    return hooks;
}

namespace {

// Fills the group of eight with the non-visual implementation, or clears it.
void SetHookGroup(bool aFill) {
    TkrPlatformHooks& hooks = krPlatformHooks();
    hooks.CreateTimer.store(aFill ? CreateTimerHook : nullptr);
    hooks.MessageDlg.store(aFill ? PlatformMessageDlg : nullptr);
    hooks.HandleException.store(aFill ? krApplicationHandleException : nullptr);
    hooks.Terminate.store(aFill ? krApplicationTerminate : nullptr);
    hooks.ProcessMessages.store(aFill ? krApplicationProcessMessages : nullptr);
    hooks.DefWindowProc.store(aFill ? krDefaultWindowProc : nullptr);
    hooks.AllocateWindow.store(aFill ? AllocateWindowHook : nullptr);
    hooks.DeallocateWindow.store(aFill ? krDestroyUtilWindow : nullptr);
}

}  // namespace

void krPlatformImplementationStart() {
    std::lock_guard guard(gUseLock);
    // Counted, so overlapping uses share one table: with gProcessStart's use the count goes 1, 2,
    // 1 over a further start and end, and the hooks stay filled.
    if (gUseCount++ == 0) SetHookGroup(true);
}

void krPlatformImplementationEnd() {
    std::lock_guard guard(gUseLock);
    if (gUseCount > 0 && --gUseCount == 0) SetHookGroup(false);
}

// --- The non-visual implementation ------------------------------------------------------------------

TkrWindowHandle krCreateUtilWindow(TkrWndMethod aMethod) {
    WindowRecord record;
    CurrentQueue();
    record.queue = tQueue.queue;
    if (aMethod) record.method = std::make_shared<const TkrWndMethod>(std::move(aMethod));
    std::lock_guard guard(gWindowsLock);
    const TkrWindowHandle handle = gNextWindow++;
    Windows().emplace(handle, std::move(record));
    return handle;
}

void krDestroyUtilWindow(TkrWindowHandle aWindow) {
    {
        std::lock_guard guard(gWindowsLock);
        auto found = Windows().find(aWindow);
        if (found == Windows().end()) return;
        found->second.method.reset();  // back to the default window procedure
    }
    // The lock must be free again here, because krDefaultWindowProc takes it to erase the record
    // and one thread cannot lock a std::mutex twice.
    TkrMessage message{aWindow, krUtilWindowDestroyMessage, 0, 0, 0};
    krDefaultWindowProc(message);
}

int64_t krDefaultWindowProc(TkrMessage& aMessage) {
    if (aMessage.Msg == krUtilWindowDestroyMessage) {
        std::lock_guard guard(gWindowsLock);
        Windows().erase(aMessage.Window);
    }
    aMessage.Result = 0;
    return 0;
}

bool krUtilWindowExists(TkrWindowHandle aWindow) noexcept {
    std::lock_guard guard(gWindowsLock);
    return Windows().count(aWindow) != 0;
}

void krApplicationHandleException(std::exception_ptr aException) {
    if (!aException) return;
    try {
        std::rethrow_exception(aException);
    } catch (const os::Exception& e) {
        WriteToStandardError(os::AsciiToUtf16(e.ClassName()) + u": " + e.Message());
    } catch (const std::exception& e) {
        WriteToStandardError(u"Exception: " + os::Utf8ToUtf16(e.what()));
    } catch (...) {
        WriteToStandardError(u"Exception: unknown exception object");
    }
}

void krApplicationTerminate() {
    gTerminated.store(true, std::memory_order_release);
    // Wakes a main thread that sleeps in krWaitMessage, which would not notice the flag alone.
    krPostThreadMessage(krMainThreadID(), WM_QUIT);
}

void krApplicationProcessMessages() {
    TkrMessage message;
    while (krPeekMessage(message, true)) {
        if (message.Msg == WM_QUIT) {
            // WM_QUIT does not stop the loop; later messages are still dispatched. On other
            // threads it is just swallowed, without setting the flag for the application.
            if (krIsMainThread()) gTerminated.store(true, std::memory_order_release);
            continue;
        }
        krDispatchMessage(message);
    }
}

bool krApplicationTerminated() noexcept { return gTerminated.load(std::memory_order_acquire); }

Ref<IkrTimer> krCreateTimer() {
    Ref<TkrTimer> timer = krMakeRef<TkrTimer>();
    return Ref<IkrTimer>(timer.get());
}

}  // namespace kr
