#include "engine/foundation/portal.h"

#include "engine/foundation/assertions.h"
#include "engine/foundation/heap.h"
#include "platform/thread.h"

namespace kr {

namespace {

constexpr std::u16string_view kUnit = u"krllSyncPortal";

const TkrMemoryPool& StatePool() {
    static const TkrMemoryPool pool = krGetPool(24);
    return pool;
}

uint32_t CurrentThread() { return static_cast<uint32_t>(os::CurrentThreadId()); }

}  // namespace

// --- Thread states ----------------------------------------------------------------------------------

// A record just put at the head of a chain links to itself until its real successor is stored.
TkrInternalReadWritePortal::TkrThreadState* TkrInternalReadWritePortal::TkrThreadStates::NextOf(
    TkrThreadState* aState) {
    TkrThreadState* next;
    while ((next = aState->tsNext.load(std::memory_order_acquire)) == aState) os::Yield();
    return next;
}

TkrInternalReadWritePortal::TkrThreadState& TkrInternalReadWritePortal::TkrThreadStates::Acquire(
    uint32_t aThreadID) {
    std::atomic<TkrThreadState*>& head = tlcHashTable[Bucket(aThreadID)];
    for (TkrThreadState* s = head.load(std::memory_order_acquire); s != nullptr; s = NextOf(s))
        if (s->tsID.load(std::memory_order_acquire) == aThreadID) return *s;

    TkrThreadState* claimed = nullptr;
    for (TkrThreadState* s = head.load(std::memory_order_acquire); s != nullptr; s = NextOf(s)) {
        if (s->tsInUse.exchange(-1, std::memory_order_acq_rel) != -1) {
            claimed = s;
            break;
        }
    }
    if (claimed == nullptr) {
        claimed = static_cast<TkrThreadState*>(StatePool().Alloc());
        if (claimed == nullptr) detail::RaiseOutOfMemory();
        claimed->tsID.store(0, std::memory_order_relaxed);
        claimed->tsCount = 0;
        claimed->tsInUse.store(-1, std::memory_order_relaxed);
        claimed->tsNext.store(claimed, std::memory_order_release);
        TkrThreadState* previous = head.exchange(claimed, std::memory_order_acq_rel);
        claimed->tsNext.store(previous, std::memory_order_release);
    }
    uint32_t expected = 0;
    claimed->tsID.compare_exchange_strong(expected, aThreadID, std::memory_order_acq_rel);
    if (claimed->tsID.load(std::memory_order_acquire) != aThreadID) krAssertionFailure(kUnit, 124);
    return *claimed;
}

void TkrInternalReadWritePortal::TkrThreadStates::Release(TkrThreadState& aState) {
    aState.tsID.exchange(0, std::memory_order_acq_rel);
    aState.tsInUse.exchange(0, std::memory_order_acq_rel);
}

TkrInternalReadWritePortal::TkrThreadStates::~TkrThreadStates() {
    for (auto& head : tlcHashTable) {
        for (TkrThreadState* s = head.exchange(nullptr); s != nullptr;) {
            TkrThreadState* next = s->tsNext.load(std::memory_order_relaxed);
            StatePool().DisposeDirect(s);
            s = next;
        }
    }
}

// --- Portal -----------------------------------------------------------------------------------------

// Counted from before the counter is given back until after the last event signal, so that a thread
// that acquires the portal through that counter change (the destructor) can wait for the signal to be
// over before the events go.
class TkrInternalReadWritePortal::Leaving {
  public:
    explicit Leaving(TkrInternalReadWritePortal& aPortal) : fPortal(aPortal) {
        fPortal.rwpLeaving.fetch_add(1, std::memory_order_relaxed);  // ordered by the counter change
    }
    ~Leaving() { fPortal.rwpLeaving.fetch_sub(1, std::memory_order_release); }
    Leaving(const Leaving&) = delete;
    Leaving& operator=(const Leaving&) = delete;

  private:
    TkrInternalReadWritePortal& fPortal;
};

TkrInternalReadWritePortal::~TkrInternalReadWritePortal() {
    BeginWrite();
    while (rwpLeaving.load(std::memory_order_acquire) != 0) os::Yield();
}

void TkrInternalReadWritePortal::BeginRead() {
    const uint32_t id = CurrentThread();
    TkrThreadState& state = rwpThreadStates.Acquire(id);
    if (++state.tsCount >= 2 || rwpWriterID.load(std::memory_order_acquire) == id) return;
    // Readers wait while a writer wants or holds the portal; the open state is seen without the event's lock.
    if (!rwpReadOpen.load(std::memory_order_acquire)) rwpReadEvent.WaitFor(os::INFINITE);
    while (rwpPortal.fetch_sub(1, std::memory_order_acq_rel) - 1 <= 0) {
        // A writer holds or wants the portal: give the slot back and wait for the write to end.
        if (rwpPortal.fetch_add(1, std::memory_order_acq_rel) + 1 == krPortalFree) rwpWriteEvent.Set();
        os::Sleep(0);
        rwpReadEvent.WaitFor(os::INFINITE);
    }
}

void TkrInternalReadWritePortal::EndRead() {
    const uint32_t id = CurrentThread();
    TkrThreadState& state = rwpThreadStates.Acquire(id);
    if (--state.tsCount != 0) return;
    TkrThreadStates::Release(state);
    if (rwpWriterID.load(std::memory_order_acquire) == id) return;
    Leaving leaving(*this);
    const int32_t value = rwpPortal.fetch_add(1, std::memory_order_acq_rel) + 1;
    if (value == krPortalFree || (value <= 0 && value % krPortalFree == 0)) rwpWriteEvent.Set();
}

bool TkrInternalReadWritePortal::BeginWrite() {
    const uint32_t id = CurrentThread();
    if (rwpWriterID.load(std::memory_order_acquire) == id) {
        ++rwpWriterCount;
        return true;
    }
    rwpReadOpen.store(false, std::memory_order_release);
    rwpReadEvent.Reset();
    const uint32_t generation = rwpGeneration.load(std::memory_order_acquire);
    const bool holdsRead = rwpThreadStates.Acquire(id).tsCount > 0;
    if (holdsRead) rwpPortal.fetch_add(1, std::memory_order_acq_rel);  // the own read slot, for the attempt
    while (rwpPortal.fetch_sub(krPortalFree, std::memory_order_acq_rel) - krPortalFree != 0) {
        if (rwpPortal.fetch_add(krPortalFree, std::memory_order_acq_rel) + krPortalFree != krPortalFree)
            rwpWriteEvent.WaitFor(os::INFINITE);
    }
    rwpReadOpen.store(false, std::memory_order_release);
    rwpReadEvent.Reset();
    if (holdsRead) rwpPortal.fetch_sub(1, std::memory_order_acq_rel);
    rwpWriterID.store(id, std::memory_order_release);
    const bool undisturbed = rwpGeneration.fetch_add(1, std::memory_order_acq_rel) == generation;
    ++rwpWriterCount;
    return undisturbed;
}

void TkrInternalReadWritePortal::EndWrite() {
    const uint32_t id = CurrentThread();
    if (rwpWriterID.load(std::memory_order_acquire) != id) krAssertionFailure(kUnit, 325);
    TkrThreadState& state = rwpThreadStates.Acquire(id);
    // The state record is given back first: once the counter is free, the portal may go.
    if (state.tsCount == 0) TkrThreadStates::Release(state);
    if (--rwpWriterCount == 0) {
        Leaving leaving(*this);
        rwpWriterID.store(0, std::memory_order_release);
        rwpPortal.fetch_add(krPortalFree, std::memory_order_acq_rel);
        rwpWriteEvent.Set();
        rwpReadEvent.Set();
        rwpReadOpen.store(true, std::memory_order_release);
    }
}

TkrInternalReadWritePortal& TkrInternalReadWritePortal::CreateAndEnter(TkrInternalReadWritePortal*& aPortal,
                                                                       bool aWrite) {
    const auto enter = [aWrite](TkrInternalReadWritePortal* aP) {
        if (aWrite)
            aP->BeginWrite();
        else
            aP->BeginRead();
    };
    std::atomic_ref<TkrInternalReadWritePortal*> slot(aPortal);
    TkrInternalReadWritePortal* current = slot.load(std::memory_order_acquire);
    if (current == nullptr) {
        auto* created = krNew<TkrInternalReadWritePortal>();
        enter(created);
        if (slot.compare_exchange_strong(current, created, std::memory_order_acq_rel)) return *created;
        if (aWrite)
            created->EndWrite();
        else
            created->EndRead();
        krFree(created);
    }
    enter(current);
    return *current;
}

TkrInternalReadWritePortal& TkrInternalReadWritePortal::CreateAndRead(TkrInternalReadWritePortal*& aPortal) {
    return CreateAndEnter(aPortal, false);
}

TkrInternalReadWritePortal& TkrInternalReadWritePortal::CreateAndWrite(TkrInternalReadWritePortal*& aPortal) {
    return CreateAndEnter(aPortal, true);
}

}  // namespace kr
