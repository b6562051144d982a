#include "engine/foundation/threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/clock.h"

namespace kr {
namespace {

// An init thread that records what ran; its start-up step may fail.
class ProbeInitThread : public TkrInitThread {
  public:
    explicit ProbeInitThread(bool aFailStartUp) : fFailStartUp(aFailStartUp) {}
    ~ProbeInitThread() override {
        if (krtRunning()) krtStop();
    }
    static inline std::atomic<int> sInnerRuns{0};
    static inline std::atomic<int> sAfterRuns{0};

  protected:
    void DoBeforeExecute() override {
        if (fFailStartUp) krtError(u"start-up failed");
    }
    void InnerExecute() override { ++sInnerRuns; }
    void DoAfterExecute() override {
        ++sAfterRuns;
        TkrInitThread::DoAfterExecute();
    }

  private:
    bool fFailStartUp;
};

TEST(Threads, AStartUpFailureIsRaisedInTheCreator) {
    ProbeInitThread::sInnerRuns = 0;
    try {
        krNewThread<ProbeInitThread>(true);
        FAIL() << "no exception";
    } catch (const EkrInitThread& e) {
        EXPECT_EQ(e.Message(), u"KorvidDB: start-up failed [no error code]");
    }
    EXPECT_EQ(ProbeInitThread::sInnerRuns.load(), 0);

    TkrOwned<ProbeInitThread> thread = krNewThread<ProbeInitThread>(false);
    EXPECT_TRUE(thread->WaitForEx(5000));
    EXPECT_EQ(ProbeInitThread::sInnerRuns.load(), 1);
    EXPECT_TRUE(thread->Finished());
}

// A wait thread: its work ends at once, then it waits for AllowExit.
class ProbeWaitThread : public TkrInternalWaitThread {
  public:
    static inline std::atomic<int> sAfter{0};

  protected:
    void DoAfterExecute() override {
        TkrInternalWaitThread::DoAfterExecute();
        ++sAfter;
    }
};

TEST(Threads, AWaitThreadStaysAliveUntilAllowExit) {
    ProbeWaitThread::sAfter = 0;
    TkrOwned<ProbeWaitThread> thread = krNewThread<ProbeWaitThread>();
    const uint64_t deadline = os::TickCount64() + 5000;
    while (!thread->Waiting() && os::TickCount64() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(thread->Waiting());
    EXPECT_FALSE(thread->WaitForEx(50));
    EXPECT_FALSE(thread->Finished());
    thread->AllowExit();
    EXPECT_TRUE(thread->WaitForEx(5000));
    EXPECT_EQ(ProbeWaitThread::sAfter.load(), 1);

    // Freeing a waiting thread ends it.
    TkrOwned<ProbeWaitThread> other = krNewThread<ProbeWaitThread>();
    other.reset();
    EXPECT_EQ(ProbeWaitThread::sAfter.load(), 2);
}

class ProbeTimerThread : public TkrTimerThread {
  public:
    ProbeTimerThread(uint32_t aInterval, uint32_t aTickMs, bool aRaise)
        : TkrTimerThread(aInterval), fTickMs(aTickMs), fRaise(aRaise) {}
    ~ProbeTimerThread() override {
        if (krtRunning()) krtStop();
    }
    std::vector<uint64_t> Starts() {
        std::lock_guard guard(fLock);
        return fStarts;
    }
    std::atomic<int> fHandled{0};

  protected:
    void DoTimer() override {
        {
            std::lock_guard guard(fLock);
            fStarts.push_back(os::TickCount64());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(fTickMs));
        if (fRaise) throw os::EConvertError(u"tick failed");
    }
    void DoHandleException(os::Exception& aException) override {
        if (aException.Message() == u"tick failed") ++fHandled;
    }

  private:
    uint32_t fTickMs;
    bool fRaise;
    std::mutex fLock;
    std::vector<uint64_t> fStarts;
};

TEST(Threads, TimerPeriodIsIntervalPlusTickTime) {
    auto timer = krNewThread<ProbeTimerThread>(100u, 30u, false);
    const uint64_t deadline = os::TickCount64() + 5000;
    while (timer->Starts().size() < 4 && os::TickCount64() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const std::vector<uint64_t> starts = timer->Starts();
    ASSERT_GE(starts.size(), 4u);
    for (size_t i = 1; i < starts.size(); ++i) {
        const uint64_t gap = starts[i] - starts[i - 1];
        EXPECT_GE(gap, 128u) << i;
        EXPECT_LT(gap, 1000u) << i;  // generous: a loaded machine delays ticks
    }

    // Signalling starts the next tick at once.
    auto slow = krNewThread<ProbeTimerThread>(60000u, 0u, false);
    slow->Signal();
    const uint64_t signalDeadline = os::TickCount64() + 5000;
    while (slow->Starts().empty() && os::TickCount64() < signalDeadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(slow->Starts().size(), 1u);

    // Destroying a timer during its wait returns at once, without a further tick.
    const uint64_t before = os::TickCount64();
    slow.reset();
    EXPECT_LT(os::TickCount64() - before, 1000u);
}

TEST(Threads, ATickThatRaisesIsHandledAndTheTimerGoesOn) {
    auto timer = krNewThread<ProbeTimerThread>(10u, 0u, true);
    const uint64_t deadline = os::TickCount64() + 5000;
    while (timer->fHandled.load() < 3 && os::TickCount64() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_GE(timer->fHandled.load(), 3);
    EXPECT_FALSE(timer->Finished());
}

TEST(Threads, SimpleTimerCallsItsCallback) {
    std::atomic<int> calls{0};
    TkrSimpleTimerThread* seen = nullptr;
    auto timer =
        krNewThread<TkrSimpleTimerThread>(5u, os::kThreadPriorityNormal, [&](TkrSimpleTimerThread& t) {
            seen = &t;
            ++calls;
        });
    const uint64_t deadline = os::TickCount64() + 5000;
    while (calls.load() < 2 && os::TickCount64() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_GE(calls.load(), 2);
    EXPECT_EQ(seen, timer.get());
    EXPECT_EQ(timer->krtName, u"TkrSimpleTimerThread");
}

// A plain thread whose body raises.
class RaisingThread : public TkrThread {
  public:
    explicit RaisingThread(bool aForeign) : TkrThread(true), fForeign(aForeign) {}
    std::atomic<int> fHandled{0};

  protected:
    void DoExecute() override {
        if (fForeign) throw std::runtime_error("foreign");
        krtError(15461);
    }
    void DoHandleException(os::Exception& aException) override {
        if (dynamic_cast<EkrThread*>(&aException) != nullptr) ++fHandled;
    }

  private:
    bool fForeign;
};

TEST(Threads, ExceptionsOfTheBodyGoToTheHandlerOrEndTheThread) {
    auto engine = krNewThread<RaisingThread>(false);
    EXPECT_FALSE(engine->Started());  // created suspended
    engine->Start();
    engine->WaitFor();
    EXPECT_EQ(engine->fHandled.load(), 1);
    EXPECT_FALSE(engine->FatalException());

    auto foreign = krNewThread<RaisingThread>(true);
    std::atomic<int> terminated{0};
    foreign->SetOnTerminate([&](TkrThread&) { ++terminated; });
    foreign->Start();
    foreign->WaitFor();
    EXPECT_EQ(foreign->fHandled.load(), 0);
    EXPECT_TRUE(foreign->FatalException() != nullptr);
    EXPECT_EQ(terminated.load(), 1);
}

// Several threads wait for one thread at once: every wait returns once it ended, and one of them joins
// it.
TEST(Threads, SeveralThreadsMayWaitForOneThread) {
    for (int round = 0; round < 50; ++round) {
        auto worker = krNewThread<RaisingThread>(false);
        worker->Start();
        std::atomic<int> returned{0};
        std::vector<std::thread> waiters;
        for (int i = 0; i < 3; ++i) {
            waiters.emplace_back([&] {
                if (worker->WaitForEx(5000)) ++returned;
            });
        }
        for (auto& waiter : waiters) waiter.join();
        EXPECT_EQ(returned.load(), 3);
        EXPECT_TRUE(worker->Finished());
        worker.reset();
    }
}

TEST(Threads, WaitingOnTheMainThreadHandlesSynchronizeCalls) {
    std::atomic<os::ThreadId> ranOn{0};
    class SyncThread : public TkrThread {
      public:
        explicit SyncThread(std::atomic<os::ThreadId>& aRanOn) : TkrThread(false), fRanOn(aRanOn) {}

      protected:
        void DoExecute() override {
            krSynchronize([this] { fRanOn = os::CurrentThreadId(); });
        }

      private:
        std::atomic<os::ThreadId>& fRanOn;
    };
    auto thread = krNewThread<SyncThread>(ranOn);
    EXPECT_TRUE(thread->WaitForEx(5000));
    EXPECT_EQ(ranOn.load(), os::CurrentThreadId());
}

class ProbeMessageThread : public TkrMessageThread {
  public:
    ~ProbeMessageThread() override {
        if (krtRunning()) krtStop();
    }
    std::atomic<int> fThreadMessages{0};
    std::atomic<int> fIdle{0};
    std::atomic<int> fHandled{0};

  protected:
    void DoDispatch(TkrMessage& aMessage) override {
        if (aMessage.Msg == WM_USER + 1) {
            aMessage.Result = aMessage.LParam * 2;
            return;
        }
        if (aMessage.Msg == WM_USER + 2) throw os::EConvertError(u"bad message");
        TkrMessageThread::DoDispatch(aMessage);
    }
    void DoBeforeDispatch(TkrMessage& aMessage, bool& aHandled) override {
        if (aMessage.Window == 0 && aMessage.Msg == WM_USER + 5) {
            ++fThreadMessages;
            aHandled = true;
        }
    }
    void DoIdle(TkrMessage&, bool&) override { ++fIdle; }
    void DoHandleException(os::Exception&) override { ++fHandled; }
};

TEST(Threads, AMessageThreadServesItsWindow) {
    auto thread = krNewThread<ProbeMessageThread>();
    ASSERT_NE(thread->Handle(), 0u);
    EXPECT_EQ(thread->PerformSend(WM_USER + 1, 0, 21), 42);
    EXPECT_TRUE(thread->PostThreadMessage(WM_USER + 5));
    EXPECT_TRUE(thread->PerformPost(WM_USER + 2));
    thread->PerformSend(WM_NULL);
    const uint64_t deadline = os::TickCount64() + 5000;
    while ((thread->fThreadMessages.load() < 1 || thread->fHandled.load() < 1) &&
           os::TickCount64() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(thread->fThreadMessages.load(), 1);
    EXPECT_EQ(thread->fHandled.load(), 1);
    EXPECT_GT(thread->fIdle.load(), 0);

    const TkrWindowHandle window = thread->Handle();
    thread->WaitForQuit();
    EXPECT_TRUE(thread->Finished());
    EXPECT_EQ(thread->Handle(), 0u);
    EXPECT_FALSE(krUtilWindowExists(window));

    // Terminate alone also ends an idle message loop.
    auto other = krNewThread<ProbeMessageThread>();
    other->Terminate();
    EXPECT_TRUE(other->WaitForEx(5000));
}

TEST(Threads, AMessageThreadNeedsAPlatformImplementation) {
    krPlatformImplementationEnd();
    try {
        krNewThread<ProbeMessageThread>();
        ADD_FAILURE() << "no exception";
    } catch (const EkrMessageThread& e) {
        EXPECT_EQ(e.GetErrorString(), krMissingPlatformImplementationText);
    }
    krPlatformImplementationStart();
}

TEST(Threads, PriorityIdentifiers) {
    const struct {
        std::u16string_view ident;
        TkrThreadPriority priority;
    } table[] = {{u"IDLE", -15},       {u"LOWEST", -2}, {u"BELOW_NORMAL", -1}, {u"NORMAL", 0},
                 {u"ABOVE_NORMAL", 1}, {u"HIGHEST", 2}, {u"TIME_CRITICAL", 15}};
    for (const auto& entry : table) {
        std::u16string ident;
        ASSERT_TRUE(ThreadPriorityToIdent(entry.priority, ident));
        EXPECT_EQ(ident, entry.ident);
        TkrThreadPriority priority = 99;
        ASSERT_TRUE(IdentToThreadPriority(entry.ident, priority));
        EXPECT_EQ(priority, entry.priority);
    }
    std::u16string ident;
    EXPECT_FALSE(ThreadPriorityToIdent(3, ident));
    TkrThreadPriority priority = 0;
    EXPECT_TRUE(IdentToThreadPriority(u"time_critical", priority));
    EXPECT_FALSE(IdentToThreadPriority(u"FAST", priority));
}

}  // namespace
}  // namespace kr
