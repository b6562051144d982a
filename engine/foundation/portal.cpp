#include "engine/foundation/portal.h"

#include <optional>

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

std::atomic<uint64_t> gNextPortalInstance{1};

// The record a thread used last and the portal it belongs to. The record lives as long as its portal,
// and a portal's instance number is never given to another, so a match means the record is still there.
struct TkrLastThreadState {
    uint64_t Instance = 0;
    void* State = nullptr;
};
// Read at every entry and exit of a portal: a plain part of the thread's static storage, reached without a
// call.
__attribute__((tls_model("initial-exec"))) constinit thread_local TkrLastThreadState tLastState;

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
    // Only the owner writes a claimed record; the release store hands it over with tsID already 0.
    aState.tsID.store(0, std::memory_order_relaxed);
    aState.tsInUse.store(0, std::memory_order_release);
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

TkrInternalReadWritePortal::TkrInternalReadWritePortal()
    : rwpInstance(gNextPortalInstance.fetch_add(1, std::memory_order_relaxed)) {}

// A thread only ever owns one record of a portal, in its own chain, and every lookup through the chains
// is remembered; so when the remembered record of this portal is neither the thread's nor free, the
// thread owns none here and the chains decide.
TkrInternalReadWritePortal::TkrThreadState& TkrInternalReadWritePortal::OwnState(uint32_t aThreadID) {
    TkrLastThreadState& last = tLastState;
    if (last.Instance == rwpInstance) {
        auto* state = static_cast<TkrThreadState*>(last.State);
        if (state->tsID.load(std::memory_order_relaxed) == aThreadID) return *state;
        if (state->tsInUse.load(std::memory_order_relaxed) == 0 &&
            state->tsInUse.exchange(-1, std::memory_order_acq_rel) == 0) {
            if (state->tsID.load(std::memory_order_relaxed) != 0) krAssertionFailure(kUnit, 124);
            state->tsID.store(aThreadID, std::memory_order_release);
            return *state;
        }
    }
    TkrThreadState& state = rwpThreadStates.Acquire(aThreadID);
    last.Instance = rwpInstance;
    last.State = &state;
    return state;
}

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
    TkrThreadState& state = OwnState(id);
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

void TkrInternalReadWritePortal::EndRead() { EndReadOf<true>(); }

void TkrInternalReadWritePortal::EndReadKeptAlive() { EndReadOf<false>(); }

template <bool aMayBeFreed>
void TkrInternalReadWritePortal::EndReadOf() {
    const uint32_t id = CurrentThread();
    TkrThreadState& state = OwnState(id);
    if (--state.tsCount != 0) return;
    TkrThreadStates::Release(state);
    if (rwpWriterID.load(std::memory_order_acquire) == id) return;
    std::optional<Leaving> leaving;
    if constexpr (aMayBeFreed) leaving.emplace(*this);
    // A writer counts itself in rwpWritersTrying before its first attempt on the counter; both sides are
    // sequentially consistent, so a writer this release could hold up is seen here, and with nobody seen
    // the event's lock is spared.
    const int32_t value = rwpPortal.fetch_add(1, std::memory_order_seq_cst) + 1;
    if ((value == krPortalFree || (value <= 0 && value % krPortalFree == 0)) &&
        rwpWritersTrying.load(std::memory_order_seq_cst) != 0)
        rwpWriteEvent.Set();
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
    const bool holdsRead = OwnState(id).tsCount > 0;
    if (holdsRead) rwpPortal.fetch_add(1, std::memory_order_acq_rel);  // the own read slot, for the attempt
    rwpWritersTrying.fetch_add(1, std::memory_order_seq_cst);
    while (rwpPortal.fetch_sub(krPortalFree, std::memory_order_seq_cst) - krPortalFree != 0) {
        if (rwpPortal.fetch_add(krPortalFree, std::memory_order_seq_cst) + krPortalFree != krPortalFree)
            rwpWriteEvent.WaitFor(os::INFINITE);
    }
    rwpWritersTrying.fetch_sub(1, std::memory_order_relaxed);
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
    TkrThreadState& state = OwnState(id);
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
