/*
 * Exercises the platform interface with real threads: sending and posting messages, ending
 * windows, synchronising with the main thread, timers, dialog mappings and the use count of the
 * hooks. Cross-thread cases put a window on a second thread, mostly through a small helper that
 * pumps messages, while the test body sends from the main thread and compares answers and thread
 * ids. The hooks and the dialog presenter are state of the whole process, so a test that changes
 * them puts them back before it ends.
 */
#include "engine/foundation/platform_hooks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/sync.h"

namespace kr {
namespace {

// A thread that owns a utility window and pumps its messages until told to stop.
class WindowThread {
  public:
    // Returns only after the new thread has stored its id and window, so Window() and Id() are
    // valid as soon as the object exists.
    explicit WindowThread(TkrWndMethod aMethod) {
        fThread = std::thread([this, method = std::move(aMethod)]() mutable {
            fId = os::CurrentThreadId();
            fWindow = krCreateUtilWindow(std::move(method));
            fReady.Set();
            // krPeekMessage handles sent messages itself, even when it then returns false; only
            // posted ones pass through krDispatchMessage.
            while (!fStop) {
                krWaitMessage();
                TkrMessage message;
                while (krPeekMessage(message)) krDispatchMessage(message);
            }
            krDestroyUtilWindow(fWindow);
        });
        fReady.WaitFor(os::INFINITE);
    }
    ~WindowThread() { Stop(); }
    void Stop() {
        if (!fThread.joinable()) return;
        // The flag must be set before the message is posted: the post wakes krWaitMessage, and the
        // loop then has to find fStop true, or it would block again and join would never return.
        fStop = true;
        krPostThreadMessage(fId, WM_NULL);
        fThread.join();
    }
    TkrWindowHandle Window() const { return fWindow; }
    os::ThreadId Id() const { return fId; }

  private:
    // Assigned in the constructor's body rather than its initialiser list, because the thread uses
    // the members declared below, which are initialised after this one.
    std::thread fThread;
    os::Event fReady{true, false};
    std::atomic<bool> fStop{false};
    std::atomic<os::ThreadId> fId{0};
    std::atomic<TkrWindowHandle> fWindow{0};
};

TEST(PlatformHooks, MessagesReachTheWindowOnItsOwnThread) {
    std::atomic<os::ThreadId> handledOn{0};
    std::atomic<int> posted{0};
    WindowThread owner([&](TkrMessage& aMessage) {
        handledOn = os::CurrentThreadId();
        if (aMessage.Msg == WM_USER + 1)
            aMessage.Result = static_cast<int64_t>(aMessage.WParam) + aMessage.LParam;
        if (aMessage.Msg == WM_USER + 2) ++posted;
        if (aMessage.Msg == WM_USER + 3) throw std::runtime_error("refused");
    });

    EXPECT_EQ(krSendMessage(owner.Window(), WM_USER + 1, 40, 2), 42);
    EXPECT_EQ(handledOn.load(), owner.Id());
    EXPECT_NE(handledOn.load(), os::CurrentThreadId());
    // An exception of the window's method reaches the sender.
    EXPECT_THROW(krSendMessage(owner.Window(), WM_USER + 3), std::runtime_error);

    // These posts also show that the owner's loop survived the exception above, which went to the
    // sender alone. Posting doesn't wait, hence the polling with a time limit below.
    EXPECT_TRUE(krPostMessage(owner.Window(), WM_USER + 2));
    EXPECT_TRUE(krPostMessage(owner.Window(), WM_USER + 2));
    const uint64_t deadline = os::TickCount64() + 5000;
    while (posted.load() < 2 && os::TickCount64() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(posted.load(), 2);

    // The handle is kept because it is tried again once its thread has ended; Stop() may run here
    // since the destructor's second call finds nothing to join.
    const TkrWindowHandle gone = owner.Window();
    owner.Stop();
    EXPECT_FALSE(krUtilWindowExists(gone));
    EXPECT_FALSE(krPostMessage(gone, WM_USER + 2));
    EXPECT_EQ(krSendMessage(gone, WM_USER + 1, 1, 1), 0);
}

TEST(PlatformHooks, TwoThreadsSendingToEachOtherDoNotDeadlock) {
    const TkrWindowHandle mine = krCreateUtilWindow([](TkrMessage& aMessage) { aMessage.Result = 7; });
    WindowThread other([&](TkrMessage& aMessage) {
        // While the main thread waits for this answer, it answers the message sent back to it.
        aMessage.Result = krSendMessage(mine, WM_USER) + 1;
    });
    // The main thread's window answers 7 from inside this call and the other thread adds 1, giving
    // 8.
    EXPECT_EQ(krSendMessage(other.Window(), WM_USER), 8);
    krDestroyUtilWindow(mine);
}

TEST(PlatformHooks, ASenderIsAnsweredWhenTheTargetThreadEnds) {
    os::Event sending{true, false};
    TkrWindowHandle window = 0;
    std::atomic<bool> exit{false};
    std::thread owner([&] {
        window = krCreateUtilWindow([](TkrMessage& aMessage) { aMessage.Result = 1; });
        sending.Set();
        while (!exit) std::this_thread::sleep_for(std::chrono::milliseconds(1));  // never pumps
    });
    sending.WaitFor(os::INFINITE);
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        exit = true;
    });
    // The method would answer 1, so 0 shows that it never ran and that the end of the owning
    // thread released the sender. The 50 ms pause gives this call time to be waiting by then.
    EXPECT_EQ(krSendMessage(window, WM_USER), 0);
    owner.join();
    stopper.join();
    krDestroyUtilWindow(window);
}

TEST(PlatformHooks, DestroyingWindows) {
    std::atomic<int> calls{0};
    const TkrWindowHandle bound = krCreateUtilWindow([&](TkrMessage&) { ++calls; });
    krDestroyUtilWindow(bound);  // the method is unbound first: it sees nothing
    EXPECT_FALSE(krUtilWindowExists(bound));
    EXPECT_EQ(calls.load(), 0);
    krDestroyUtilWindow(bound);  // a second time does nothing

    // A window without method takes the default procedure, where the destroy message ends it.
    const TkrWindowHandle plain = krCreateUtilWindow(nullptr);
    EXPECT_EQ(krSendMessage(plain, WM_USER), 0);
    EXPECT_TRUE(krUtilWindowExists(plain));
    // Posted rather than sent, so the window still exists until the next line pumps this thread's
    // queue.
    ASSERT_TRUE(krPostMessage(plain, krUtilWindowDestroyMessage));
    krApplicationProcessMessages();
    EXPECT_FALSE(krUtilWindowExists(plain));
}

TEST(PlatformHooks, SynchronizeRunsOnTheMainThreadWhileItWaits) {
    ASSERT_TRUE(krIsMainThread());
    std::atomic<os::ThreadId> ranOn{0};
    os::Event done{true, false};
    std::thread worker([&] {
        krSynchronize([&] { ranOn = os::CurrentThreadId(); });
        done.Set();
    });
    // The worker sets the event only after krSynchronize has returned, so a true result means
    // ranOn is already written.
    EXPECT_TRUE(krWaitHandlingSentMessages(done, 5000));
    worker.join();
    EXPECT_EQ(ranOn.load(), os::CurrentThreadId());

    // On the main thread the method runs at once; its exception reaches the caller.
    EXPECT_THROW(krSynchronize([] { throw std::logic_error("x"); }), std::logic_error);
    std::exception_ptr fromWorker;
    std::thread failing([&] {
        try {
            krSynchronize([] { throw std::logic_error("y"); });
        } catch (...) {
            fromWorker = std::current_exception();
        }
        done.Set();
    });
    // Resetting after the thread has started is early enough: the worker can't reach Set() until
    // its krSynchronize call is handled, and this thread handles it only in the wait below.
    done.Reset();
    EXPECT_TRUE(krWaitHandlingSentMessages(done, 5000));
    failing.join();
    EXPECT_TRUE(fromWorker != nullptr);
}

TEST(PlatformHooks, TimerEventsArriveOnTheCreatingThread) {
    Ref<IkrTimer> timer = krPlatformHooks().CreateTimer.load()();
    EXPECT_TRUE(timer->GetEnabled());
    EXPECT_EQ(timer->GetInterval(), 1000u);
    // Plain vectors need no lock, as events run on this thread, inside
    // krApplicationProcessMessages.
    std::vector<uint64_t> ticks;
    std::vector<os::ThreadId> threads;
    timer->SetInterval(40);
    timer->SetOnTimer([&] {
        ticks.push_back(os::TickCount64());
        threads.push_back(os::CurrentThreadId());
    });
    const uint64_t deadline = os::TickCount64() + 5000;
    while (ticks.size() < 4 && os::TickCount64() < deadline) {
        krApplicationProcessMessages();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_GE(ticks.size(), 4u);
    for (os::ThreadId id : threads) EXPECT_EQ(id, os::CurrentThreadId());
    // Allows 10 ms less than the 40 ms interval for jitter; there is no upper bound, since a busy
    // machine may deliver late.
    for (size_t i = 1; i < ticks.size(); ++i) EXPECT_GE(ticks[i] - ticks[i - 1], 30u);

    timer->SetEnabled(false);
    // Pumps once before counting, so that a tick queued before the timer was disabled isn't
    // mistaken for a new one. The 120 ms sleep then spans three intervals.
    krApplicationProcessMessages();
    const size_t stopped = ticks.size();
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    krApplicationProcessMessages();
    EXPECT_EQ(ticks.size(), stopped);
}

TEST(PlatformHooks, MessageDialogMappings) {
    const TkrMsgDlgType types[] = {mtWarning, mtError, mtInformation, mtConfirmation, mtCustom, mtCustom};
    const int32_t kinds[] = {0, 1, 2, 3, 4, -1};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(krMsgDlgTypeOfKind(kinds[i]), types[i]) << kinds[i];
    // Eleven buttons, bits 0 to 10, leave 0x7FF of a full mask.
    EXPECT_EQ(krMsgDlgButtonsOfBits(0xFFFFFFFFu), 0x7FFu);

    const struct {
        int32_t result, answer;
    } answers[] = {{mrYes, 0},   {mrNo, 1},     {mrOk, 2},    {mrCancel, 3},   {mrAbort, 4},
                   {mrRetry, 5}, {mrIgnore, 6}, {mrAll, 7},   {mrNoToAll, 8},  {mrYesToAll, 9},
                   {mrNone, 10}, {mrClose, 10}, {mrHelp, 10}, {mrTryAgain, 10}};
    for (const auto& entry : answers)
        EXPECT_EQ(krMsgDlgAnswerOfResult(entry.result), entry.answer) << entry.result;

    // Static because the presenter is a plain function pointer, so the lambda can't capture
    // locals.
    static std::u16string shownText;
    static TkrMsgDlgType shownType;
    static TkrMsgDlgButtons shownButtons;
    krSetMessageDialogPresenter(
        [](std::u16string_view aText, TkrMsgDlgType aType, TkrMsgDlgButtons aButtons, int32_t) -> int32_t {
            shownText = aText;
            shownType = aType;
            shownButtons = aButtons;
            return mrNo;
        });
    // Kind 3 becomes mtConfirmation, bits 0 and 1 give the mask 3, and the presenter's mrNo (7)
    // comes back as the engine's answer 1.
    EXPECT_EQ(krPlatformHooks().MessageDlg.load()(u"Commit?", 3, (1u << mbYes) | (1u << mbNo), 0), 1);
    krSetMessageDialogPresenter(nullptr);
    EXPECT_EQ(shownText, u"Commit?");
    EXPECT_EQ(shownType, mtConfirmation);
    EXPECT_EQ(shownButtons, 3u);
}

TEST(PlatformHooks, TheGroupIsFilledAndClearedWithAUseCount) {
    TkrPlatformHooks& hooks = krPlatformHooks();
    ASSERT_NE(hooks.AllocateWindow.load(), nullptr);  // filled for the process
    EXPECT_EQ(hooks.LogOnDialog.load(), nullptr);
    EXPECT_EQ(hooks.PickServerDialog.load(), nullptr);
    EXPECT_EQ(hooks.JournalDialog.load(), nullptr);

    krPlatformImplementationStart();
    // The count goes from 1 to 2 and back to 1, so the hooks stay; the next end takes it to 0 and
    // clears them.
    krPlatformImplementationEnd();
    EXPECT_NE(hooks.Terminate.load(), nullptr);  // the process's own use remains
    krPlatformImplementationEnd();
    EXPECT_EQ(hooks.AllocateWindow.load(), nullptr);
    EXPECT_EQ(hooks.CreateTimer.load(), nullptr);
    EXPECT_EQ(hooks.DefWindowProc.load(), nullptr);
    // Takes the process's own use again, so that later tests find the hooks filled. The checks
    // above are EXPECT, not ASSERT, so a failure there can't skip this call.
    krPlatformImplementationStart();
    EXPECT_EQ(hooks.DeallocateWindow.load(), krDestroyUtilWindow);
    EXPECT_EQ(hooks.ProcessMessages.load(), krApplicationProcessMessages);
}

}  // namespace
}  // namespace kr
