/*
 * Hands out waitable events while reusing the operating-system objects behind them. An auto-reset
 * event borrows its handle from a process-wide pool for as long as it lives; the pool is built on
 * first use and taken down by a static object at process end. Manual-reset events are reused as
 * whole reference-counted objects: the last Release parks the object in a bounded cache, and
 * krAcquireManualEvent takes it out again. A reused event may still be signalled, so both kinds
 * are reset before a new user sees them.
 */
#include "engine/foundation/events.h"

#include <mutex>

#include "engine/foundation/errors.h"

namespace kr {

namespace {

TkrEventHandle NewAutoResetEvent() { return new os::Event(false, false); }
void CloseEvent(TkrEventHandle aHandle) { delete aHandle; }

constexpr int32_t kPoolInitialCount = 250;
constexpr int32_t kPoolRetainCount = 2500;

std::atomic<TkrEventPool*> gEventPool{nullptr};
std::atomic<bool> gEventPoolEnded{false};

// Frees the pool when the process ends; events freed later close their own handles.
struct EventPoolEnd {
    ~EventPoolEnd() {
        // The flag goes up before the pointer is cleared. In the other order a call to krEventPool
        // in between would find neither a pool nor the end, and would build a new pool.
        gEventPoolEnded.store(true, std::memory_order_release);
        krFree(gEventPool.exchange(nullptr, std::memory_order_acq_rel));
    }
} gEventPoolEnd;

// Because 0 turns into an endless wait, a TkrEvent cannot be polled with 0; 1 ms is the shortest
// limited wait.
uint32_t WaitTimeout(uint32_t aTimeOut) { return aTimeOut == 0 ? os::INFINITE : aTimeOut; }

}  // namespace

// --- Event pool -------------------------------------------------------------------------------------

TkrEventPool::TkrEventPool(int32_t aInitialCount, int32_t aRetainCount) : epRetainCount(aRetainCount) {
    for (int32_t i = 0; i < aInitialCount; ++i) epList.Push(NewAutoResetEvent());
}

TkrEventPool::~TkrEventPool() {
    // With nothing to retain, Flush goes on until the list is empty.
    epRetainCount = 0;
    Flush();
}

TkrEventHandle TkrEventPool::Get() {
    auto handle = static_cast<TkrEventHandle>(epList.Pop());
    return handle != nullptr ? handle : NewAutoResetEvent();
}

void TkrEventPool::Put(TkrEventHandle aHandle) { epList.Push(aHandle); }

void TkrEventPool::Flush() {
    while (epList.Count() > epRetainCount) {
        auto handle = static_cast<TkrEventHandle>(epList.Pop());
        // Count and Pop are separate steps, so other threads may empty the list in between; a null
        // entry then ends the loop.
        if (handle == nullptr) break;
        CloseEvent(handle);
    }
}

TkrEventPool* krEventPool() {
    TkrEventPool* pool = gEventPool.load(std::memory_order_acquire);
    if (pool != nullptr || gEventPoolEnded.load(std::memory_order_acquire)) return pool;
    auto* created = krNew<TkrEventPool>(kPoolInitialCount, kPoolRetainCount);
    // Threads that race on first use may each build a pool, but one exchange wins. A loser finds
    // the winner's pool in the variable pool, frees its own together with the idle events in it,
    // and returns the winner's.
    if (!gEventPool.compare_exchange_strong(pool, created, std::memory_order_acq_rel)) {
        krFree(created);
        return pool;
    }
    return created;
}

// --- TkrEvent ---------------------------------------------------------------------------------------

TkrEvent::TkrEvent() {
    TkrEventPool* pool = krEventPool();
    kreEvent = pool != nullptr ? pool->Get() : NewAutoResetEvent();
    // Put takes handles back in any state, for example after a signal that nobody waited for.
    // Without the reset the first wait on this event could return at once.
    kreEvent->Reset();
}

TkrEvent::~TkrEvent() {
    // Reads the pointer directly, since krEventPool could build a whole pool just to take back one
    // handle.
    TkrEventPool* pool = gEventPool.load(std::memory_order_acquire);
    if (pool != nullptr)
        pool->Put(kreEvent);
    else
        CloseEvent(kreEvent);
}

uint32_t TkrEvent::WaitForQuietly(uint32_t aTimeOut) {
    switch (kreEvent->WaitFor(WaitTimeout(aTimeOut))) {
        case os::wrSignaled:
            return krWaitObject0;
        case os::wrTimeout:
            return krWaitTimeout;
        default:
            return krWaitFailed;
    }
}

void TkrEvent::WaitFor(uint32_t aTimeOut) {
    switch (WaitForQuietly(aTimeOut)) {
        case krWaitObject0:
            return;
        case krWaitTimeout:
            throw EkrSyncException(DBIERR_KR_GENERALTIMEOUT);
        default:
            throw krCreateOSError<EkrSyncException>(DBIERR_OSUNKNOWN, u"calling WaitForSingleObject");
    }
}

// --- Manual events ----------------------------------------------------------------------------------

namespace {
std::atomic<int32_t> gManualEventsAlive{0};
}  // namespace

// The idle objects; emptied (and the objects freed) when the process ends. An event that does not fit
// back into the full cache is freed, so pops are serialised: a popper never reads the link of an entry
// that another popper has taken and freed meanwhile. Pushes stay lock-free.
struct ManualEventCache {
    TkrCountedListHead head{nullptr, 0, 0};
    std::mutex popLock;

    TkrManualEvent* Pop() {
        std::lock_guard<std::mutex> guard(popLock);
        TkrListEntry* entry = LockedPopEntryCountedSList(head, 0);
        // The entry is the first member of its CacheLink, so both have the same address; owner
        // then leads to the event itself.
        return entry != nullptr ? reinterpret_cast<TkrManualEvent::CacheLink*>(entry)->owner : nullptr;
    }
    // On false the event is not in the cache and still belongs to the caller, who has to free it.
    bool Push(TkrManualEvent* aEvent) {
        return LockedPushEntryBoundedSList(head, &aEvent->meNext.entry,
                                           TkrManualEvent::krManualEventCacheSize) != 0;
    }
    ~ManualEventCache() {
        while (TkrManualEvent* event = Pop()) delete event;
    }
};

namespace {
ManualEventCache gManualEventCache;
}  // namespace

TkrManualEvent::~TkrManualEvent() { gManualEventsAlive.fetch_sub(1, std::memory_order_relaxed); }

os::HRESULT TkrManualEvent::QueryInterface(const os::Guid& aIID, IInterface** aObj) noexcept {
    if (aIID == IkrManualEvent::IID || aIID == IInterface::IID) {
        *aObj = this;
        AddRef();
        return os::S_OK;
    }
    *aObj = nullptr;
    return os::E_NOINTERFACE;
}

int32_t TkrManualEvent::AddRef() noexcept { return meRefCount.fetch_add(1, std::memory_order_relaxed) + 1; }

int32_t TkrManualEvent::Release() noexcept {
    const int32_t count = meRefCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (count != 0) return count;
    int32_t expected = 0;
    // Only the thread that moves the mark from 0 to 1 may park or free the object, so it enters
    // the cache once per acquisition.
    if (!meCached.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) return count;
    // After a successful push another thread may already own the object, and after delete it is
    // gone, so nothing but the local count is used from here on.
    if (!gManualEventCache.Push(this)) delete this;  // the cache is full
    return count;
}

void TkrManualEvent::WaitFor() {
    Ref<IkrManualEvent> keep(this);
    meEvent.WaitFor(os::INFINITE);
}

uint32_t TkrManualEvent::CachedCount() {
    return __atomic_load_n(&gManualEventCache.head.lhCount, __ATOMIC_ACQUIRE);
}

int32_t TkrManualEvent::LiveCount() { return gManualEventsAlive.load(std::memory_order_relaxed); }

Ref<IkrManualEvent> krAcquireManualEvent() {
    TkrManualEvent* event = gManualEventCache.Pop();
    if (event != nullptr) {
        event->meEvent.Reset();
        // The mark must be cleared before the object is used again: while it is 1, a drop to 0
        // references neither parks nor frees the object.
        event->meCached.store(0, std::memory_order_release);
    } else {
        event = krNew<TkrManualEvent>();
        gManualEventsAlive.fetch_add(1, std::memory_order_relaxed);
    }
    // Both branches arrive with a count of 0, as AfterConstruction lowers a new object from 1; the
    // Ref brings it to 1.
    return Ref<IkrManualEvent>(event);
}

}  // namespace kr
