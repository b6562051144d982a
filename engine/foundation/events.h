#pragma once
// Events of the engine: auto-reset events whose handles are recycled through the process-wide event
// pool (TkrEvent, TkrEventPool), and reference-counted manual-reset events recycled through a bounded
// cache (krAcquireManualEvent). Creating and closing event handles is so kept off the request path.
#include <atomic>
#include <cstdint>

#include "engine/foundation/exceptions.h"
#include "engine/foundation/interlocked.h"
#include "engine/foundation/objects.h"
#include "engine/foundation/thread_safe_stack.h"
#include "platform/sync.h"

namespace kr {

KR_DECLARE_EXCEPTION(EkrSyncException, EkrBaseException);

// An event handle; the pool hands out auto-reset events.
using TkrEventHandle = os::Event*;

// Results of WaitForQuietly.
constexpr uint32_t krWaitObject0 = 0;
constexpr uint32_t krWaitTimeout = 0x102;
constexpr uint32_t krWaitFailed = 0xFFFFFFFF;

class TkrEventPool : public TkrObject {
  public:
    // Creates aInitialCount idle auto-reset events; Flush keeps aRetainCount idle handles.
    TkrEventPool(int32_t aInitialCount, int32_t aRetainCount);
    // Closes every idle handle.
    ~TkrEventPool() override;

    // An idle handle, or a new non-signalled auto-reset event when none is idle. The caller resets it
    // before use.
    TkrEventHandle Get();
    // Takes a handle back; never refuses and never closes.
    void Put(TkrEventHandle aHandle);
    // Closes idle handles while more than the retain count are idle.
    void Flush();

    int32_t IdleCount() const { return epList.Count(); }

  private:
    TkrThreadSafeStack epList;
    int32_t epRetainCount;
};

// The process's pool (250 events, retain 2,500), created on first use; nullptr once the process is
// ending.
TkrEventPool* krEventPool();

class TkrEvent : public TkrObject {
  public:
    // Takes a handle from the pool and resets it (a new event when there is no pool).
    TkrEvent();
    // Gives the handle back to the pool, or closes it when there is no pool.
    ~TkrEvent() override;

    TkrEventHandle Handle() const { return kreEvent; }
    // Releases one waiting thread; the event resets itself.
    void SignalEvent() { kreEvent->Set(); }
    // Waits up to aTimeOut milliseconds, 0 meaning without limit. A time-out raises EkrSyncException
    // 15461; another failure raises EkrSyncException 11047 for the OS error.
    void WaitFor(uint32_t aTimeOut);
    // krWaitObject0 when signalled, krWaitTimeout, or krWaitFailed; never raises. 0 waits without limit.
    uint32_t WaitForQuietly(uint32_t aTimeOut);

  private:
    TkrEventHandle kreEvent;
};

class IkrManualEvent : public IInterface {
  public:
    static constexpr os::Guid IID = os::GuidLiteral("{3FB47BF4-FC5B-40ED-8E35-188230EA8B49}");
    virtual void SignalEvent() = 0;
    // Waits without limit.
    virtual void WaitFor() = 0;
    virtual TkrEventHandle GetHandle() = 0;

  protected:
    ~IkrManualEvent() = default;
};

// A manual-reset event, created non-signalled. When its count falls to 0 it goes back to the cache
// (at most krManualEventCacheSize idle objects) instead of being destroyed.
class TkrManualEvent final : public TkrObject, public IkrManualEvent {
  public:
    static constexpr uint32_t krManualEventCacheSize = 128;

    TkrManualEvent() : meEvent(true, false) {}

    os::HRESULT QueryInterface(const os::Guid& aIID, IInterface** aObj) noexcept override;
    int32_t AddRef() noexcept override;
    int32_t Release() noexcept override;
    void AfterConstruction() override { meRefCount.fetch_sub(1, std::memory_order_release); }

    void SignalEvent() override { meEvent.Set(); }
    // Keeps a reference while it waits, so the object cannot be recycled under the waiter.
    void WaitFor() override;
    TkrEventHandle GetHandle() override { return &meEvent; }

    // Idle objects in the cache, and objects alive in the process (diagnostics).
    static uint32_t CachedCount();
    static int32_t LiveCount();

  private:
    friend Ref<IkrManualEvent> krAcquireManualEvent();
    friend struct ManualEventCache;

    ~TkrManualEvent() override;

    // Links the object into the cache; the entry comes first, so an entry address leads to the link.
    struct CacheLink {
        TkrListEntry entry;
        TkrManualEvent* owner;
    };

    CacheLink meNext{{nullptr}, this};
    std::atomic<int32_t> meRefCount{1};  // 1 while constructing
    std::atomic<int32_t> meCached{0};    // 1 while idle in the cache
    os::Event meEvent;
};

// An idle manual event from the cache (reset), or a new one; the caller holds one reference.
Ref<IkrManualEvent> krAcquireManualEvent();

}  // namespace kr
