/*
 * Checks the waiting rules of auto-reset and manual-reset events and the reuse of their handles
 * and objects. Private pools show how idle handles are counted and flushed, while the manual
 * events go through the one cache of the process. The exact cache and live counts therefore hold
 * only if no other code in the process keeps manual events at that time.
 */
#include "engine/foundation/events.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "engine/foundation/errors.h"

namespace kr {
namespace {

TEST(Event, WaitForTimesOutWithTheGeneralTimeOut) {
    TkrEvent event;
    const auto start = std::chrono::steady_clock::now();
    try {
        event.WaitFor(50);
        FAIL();
    } catch (const EkrSyncException& e) {
        EXPECT_EQ(e.GetErrorCode(), DBIERR_KR_GENERALTIMEOUT);
        EXPECT_EQ(e.Message(),
                  u"KorvidDB: The operation could not be completed in the allotted time. [$3C65/15461]");
    }
    const auto waited = std::chrono::steady_clock::now() - start;
    // The lower bound leaves 5 ms of slack below the 50 ms asked for, the upper one allows for a
    // heavily loaded machine.
    EXPECT_GE(waited, std::chrono::milliseconds(45));
    EXPECT_LT(waited, std::chrono::seconds(5));
    EXPECT_EQ(event.WaitForQuietly(1), krWaitTimeout);
}

TEST(Event, AutoResetReleasesOneWaiterAndWaitZeroHasNoLimit) {
    TkrEvent event;
    event.SignalEvent();
    EXPECT_EQ(event.WaitForQuietly(10), krWaitObject0);
    EXPECT_EQ(event.WaitForQuietly(10), krWaitTimeout);  // reset itself

    std::thread signaller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        event.SignalEvent();
    });
    event.WaitFor(0);  // without limit
    signaller.join();
}

TEST(EventPool, GetCreatesWhenEmptyAndPutKeepsUntilFlush) {
    TkrEventPool pool(0, 2500);
    TkrEventHandle handle = pool.Get();
    ASSERT_NE(handle, nullptr);
    pool.Put(handle);
    std::vector<TkrEventHandle> handles;
    // The first Get takes back the one idle handle and the other 299 create new ones, so 300 are
    // idle once all are returned.
    for (int i = 0; i < 300; ++i) handles.push_back(pool.Get());
    for (TkrEventHandle h : handles) pool.Put(h);
    EXPECT_EQ(pool.IdleCount(), 300);
    pool.Flush();
    EXPECT_EQ(pool.IdleCount(), 300);  // within the retain count

    TkrEventPool small(10, 4);
    EXPECT_EQ(small.IdleCount(), 10);
    // Ten idle against a retain count of 4: six are closed.
    small.Flush();
    EXPECT_EQ(small.IdleCount(), 4);
    EXPECT_NE(krEventPool(), nullptr);
}

TEST(ManualEvent, SignalWakesWaitersAndTheCacheIsBounded) {
    Ref<IkrManualEvent> event = krAcquireManualEvent();
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i) waiters.emplace_back([&] { event->WaitFor(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    event->SignalEvent();
    for (auto& waiter : waiters) waiter.join();
    // This 0 goes straight to the os::Event and only polls; the endless meaning of 0 belongs to
    // TkrEvent.
    EXPECT_EQ(event->GetHandle()->WaitFor(0), os::wrSignaled);  // manual reset: stays signalled
    event = nullptr;

    // Taken again from the cache: reset.
    Ref<IkrManualEvent> again = krAcquireManualEvent();
    EXPECT_EQ(again->GetHandle()->WaitFor(0), os::wrTimeout);
    again = nullptr;

    std::vector<Ref<IkrManualEvent>> held;
    for (int i = 0; i < 200; ++i) held.push_back(krAcquireManualEvent());
    // The single cached event was used up first, so the 200 held objects are one reused and 199
    // new.
    EXPECT_EQ(TkrManualEvent::CachedCount(), 0u);
    const int32_t alive = TkrManualEvent::LiveCount();
    for (int i = 0; i < 128; ++i) held[i] = nullptr;
    EXPECT_EQ(TkrManualEvent::CachedCount(), 128u);
    held[128] = nullptr;  // the 129th idle one is freed
    EXPECT_EQ(TkrManualEvent::CachedCount(), 128u);
    EXPECT_EQ(TkrManualEvent::LiveCount(), alive - 1);
    // Releases the remaining 71 objects; the cache is already full, so each is freed and just the
    // 128 idle ones stay alive.
    held.clear();
    EXPECT_EQ(TkrManualEvent::LiveCount(), 128);
}

}  // namespace
}  // namespace kr
