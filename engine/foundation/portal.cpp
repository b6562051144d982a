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

// tsInUse of a record whose portal went while a thread kept it claimed: the thread frees it.
constexpr int32_t kOrphaned = 1;

// The records a thread keeps claimed between its sections, the portal used last first, each with its
// portal's instance (0 for an empty entry). A kept record is always the thread's own: a portal's instance
// number is never given to another, and a record outlives its portal while a thread keeps it.
struct TkrKeptThreadState {
    uint64_t Instance = 0;
    void* State = nullptr;
};
// Read at every entry and exit of a portal: a plain part of the thread's static storage, reached without a
// call. Once the thread's records were given back at its end (tKeptClosed), it keeps none any more.
__attribute__((tls_model("initial-exec"))) constinit thread_local TkrKeptThreadState
    tKept[TkrInternalReadWritePortal::krKeptThreadStates];
__attribute__((tls_model("initial-exec"))) constinit thread_local bool tKeptClosed = false;

}  // namespace

// Gives back the records a thread keeps, when it lets go of an entry and when the thread ends.
struct TkrPortalThreadRecords {
    using State = TkrInternalReadWritePortal::TkrThreadState;

    // A record with sections still open stays claimed: its thread finds it again through the chains.
    static void LetGo(TkrKeptThreadState& aEntry) noexcept {
        auto* state = static_cast<State*>(aEntry.State);
        aEntry = {};
        if (state->tsCount == 0) TkrInternalReadWritePortal::TkrThreadStates::ReleaseKept(*state);
    }

    // Destroyed when the thread ends (a thread-local object, made when the thread first keeps a record).
    ~TkrPortalThreadRecords() {
        tKeptClosed = true;
        for (TkrKeptThreadState& entry : tKept)
            if (entry.Instance != 0) LetGo(entry);
    }
    bool Armed = false;
};

namespace {
thread_local TkrPortalThreadRecords tKeptOwner;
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

// The exchange decides against the destructor's: either the record goes back to its chain (and the
// destructor frees it) or the destructor has left it here.
void TkrInternalReadWritePortal::TkrThreadStates::ReleaseKept(TkrThreadState& aState) noexcept {
    aState.tsID.store(0, std::memory_order_relaxed);
    if (aState.tsInUse.exchange(0, std::memory_order_acq_rel) == kOrphaned)
        StatePool().DisposeDirect(&aState);
}

size_t TkrInternalReadWritePortal::TkrThreadStates::Count(bool aClaimedOnly) const {
    size_t count = 0;
    for (const auto& head : tlcHashTable)
        for (TkrThreadState* s = head.load(std::memory_order_acquire); s != nullptr; s = NextOf(s))
            if (!aClaimedOnly || s->tsInUse.load(std::memory_order_acquire) == -1) ++count;
    return count;
}

// Nobody is inside the portal any more; a record that a thread keeps claimed is marked for that thread to
// free when it lets go of it (its next look at the record is ReleaseKept).
TkrInternalReadWritePortal::TkrThreadStates::~TkrThreadStates() {
    for (auto& head : tlcHashTable) {
        for (TkrThreadState* s = head.exchange(nullptr); s != nullptr;) {
            TkrThreadState* next = s->tsNext.load(std::memory_order_relaxed);
            if (s->tsInUse.exchange(kOrphaned, std::memory_order_acq_rel) != -1) StatePool().DisposeDirect(s);
            s = next;
        }
    }
}

// --- Portal -----------------------------------------------------------------------------------------

TkrInternalReadWritePortal::TkrInternalReadWritePortal()
    : rwpInstance(gNextPortalInstance.fetch_add(1, std::memory_order_relaxed)) {}

TkrInternalReadWritePortal::TkrThreadState& TkrInternalReadWritePortal::OwnState() {
    if (tKept[0].Instance == rwpInstance) [[likely]]
        return *static_cast<TkrThreadState*>(tKept[0].State);
    return OwnStateSlow();
}

// A thread only ever owns one record of a portal, in its own chain: a kept one, or one with sections open
// that the thread let go of from its list (found again by its identifier).
TkrInternalReadWritePortal::TkrThreadState& TkrInternalReadWritePortal::OwnStateSlow() {
    constexpr size_t kLast = krKeptThreadStates - 1;
    size_t at = 1;
    while (at < krKeptThreadStates && tKept[at].Instance != rwpInstance) ++at;
    TkrKeptThreadState entry;
    if (at < krKeptThreadStates) {
        entry = tKept[at];
    } else {
        TkrThreadState& state = rwpThreadStates.Acquire(CurrentThread());
        if (tKeptClosed) return state;  // the thread is ending: its sections give the record back
        // Makes the thread's owner (once), which gives the kept records back at the thread's end.
        tKeptOwner.Armed = true;
        if (tKept[kLast].Instance != 0) TkrPortalThreadRecords::LetGo(tKept[kLast]);
        at = kLast;
        entry = {rwpInstance, &state};
    }
    for (; at > 0; --at) tKept[at] = tKept[at - 1];
    tKept[0] = entry;
    return *static_cast<TkrThreadState*>(entry.State);
}

bool TkrInternalReadWritePortal::IsKept(const TkrThreadState& aState) const {
    return tKept[0].Instance == rwpInstance && tKept[0].State == &aState;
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

// The own record, claimed by the write, goes back with the others unless the thread keeps it (then the
// thread frees it).
TkrInternalReadWritePortal::~TkrInternalReadWritePortal() {
    BeginWrite();
    if (TkrThreadState& own = OwnState(); !IsKept(own)) TkrThreadStates::Release(own);
    while (rwpLeaving.load(std::memory_order_acquire) != 0) os::Yield();
}

bool TkrInternalReadWritePortal::CallerWrites() const {
    const uint32_t writer = rwpWriterID.load(std::memory_order_acquire);
    return writer != 0 && writer == CurrentThread();
}

void TkrInternalReadWritePortal::BeginRead() {
    TkrThreadState& state = OwnState();
    if (++state.tsCount >= 2 || CallerWrites()) return;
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
    TkrThreadState& state = OwnState();
    if (--state.tsCount != 0) return;
    if (!IsKept(state)) TkrThreadStates::Release(state);
    if (CallerWrites()) return;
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
    const bool holdsRead = OwnState().tsCount > 0;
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
    TkrThreadState& state = OwnState();
    // The state record is given back first (unless the thread keeps it): once the counter is free, the
    // portal may go.
    if (state.tsCount == 0 && !IsKept(state)) TkrThreadStates::Release(state);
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
