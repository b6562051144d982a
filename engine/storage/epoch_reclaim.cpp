#include "engine/storage/epoch_reclaim.h"

#include <atomic>
#include <limits>
#include <new>

namespace kr {

// A reader's announcement: the epoch it saw when it entered its bracket, 0 while outside.
struct alignas(64) Slot {
    std::atomic<uint64_t> Active{0};
    std::atomic<bool> InUse{false};
    uint32_t Depth = 0;
    Slot* Next = nullptr;
};

namespace {

std::atomic<uint64_t> gEpoch{1};
std::atomic<Slot*> gSlots{nullptr};  // every slot ever made; never freed

Slot* AcquireSlot() {
    for (Slot* s = gSlots.load(std::memory_order_acquire); s != nullptr; s = s->Next) {
        bool expected = false;
        if (!s->InUse.load(std::memory_order_relaxed) &&
            s->InUse.compare_exchange_strong(expected, true, std::memory_order_acquire))
            return s;
    }
    Slot* s = new Slot;
    s->InUse.store(true, std::memory_order_relaxed);
    Slot* head = gSlots.load(std::memory_order_relaxed);
    do {
        s->Next = head;
    } while (!gSlots.compare_exchange_weak(head, s, std::memory_order_release, std::memory_order_relaxed));
    return s;
}

// The calling thread's slot. A bracket reads it as a plain word of the thread's static storage: no
// initialisation check and no call to find the thread's storage (the owner below, which has a destructor
// and so both, is touched only when the thread takes its slot).
__attribute__((tls_model("initial-exec"))) constinit thread_local Slot* tSlot = nullptr;

// Hands the thread's slot back when the thread ends; a bracket opened after that takes a slot anew.
struct ThreadSlotOwner {
    Slot* slot = nullptr;
    ~ThreadSlotOwner() {
        if (slot == nullptr) return;
        tSlot = nullptr;
        slot->InUse.store(false, std::memory_order_release);
    }
};
thread_local ThreadSlotOwner tSlotOwner;

[[gnu::noinline]] Slot* TakeThreadSlot() noexcept {
    Slot* s = AcquireSlot();
    tSlotOwner.slot = s;
    tSlot = s;
    return s;
}

// The oldest epoch any reader inside a bracket saw; the maximum when none is inside.
uint64_t OldestActive() {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    uint64_t oldest = std::numeric_limits<uint64_t>::max();
    for (Slot* s = gSlots.load(std::memory_order_acquire); s != nullptr; s = s->Next) {
        const uint64_t e = s->Active.load(std::memory_order_acquire);
        if (e != 0 && e < oldest) oldest = e;
    }
    return oldest;
}

}  // namespace

namespace {

Slot* EnterSlot() noexcept {
    Slot* s = tSlot;
    if (s == nullptr) [[unlikely]]
        s = TakeThreadSlot();
    if (s->Depth++ == 0) {
        s->Active.store(gEpoch.load(std::memory_order_relaxed), std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_seq_cst);
    }
    return s;
}

void LeaveSlot(Slot* aSlot) noexcept {
    if (--aSlot->Depth == 0) aSlot->Active.store(0, std::memory_order_release);
}

}  // namespace

void krEpochEnter() noexcept { EnterSlot(); }

void krEpochLeave() noexcept { LeaveSlot(tSlot); }

TkrEpochReader::TkrEpochReader() noexcept : erSlot(EnterSlot()) {}

TkrEpochReader::~TkrEpochReader() { LeaveSlot(erSlot); }

TkrRetireList::~TkrRetireList() {
    for (const Item& item : rlItems) item.Delete(item.Object);
}

void TkrRetireList::Retire(void* aObject, Deleter aDeleter) {
    rlItems.push_back({aObject, aDeleter, kUnstamped});
    ++rlUnstamped;
    if (rlItems.size() >= rlNextCollect) {
        Collect();
        rlNextCollect = rlItems.size() + 64;
    }
}

void TkrFreeList::Free() noexcept {
    for (const Item& item : flItems) item.Delete(item.Object);
    flItems.clear();
}

void TkrRetireList::Collect() {
    TakeUnreachable([](const Item& aItem) { aItem.Delete(aItem.Object); });
}

void TkrRetireList::Collect(TkrFreeList& aFreed) {
    // Room first, so that taking the objects over cannot fail halfway; without it they are freed here.
    try {
        aFreed.flItems.reserve(aFreed.flItems.size() + rlItems.size());
    } catch (const std::bad_alloc&) {
        Collect();
        return;
    }
    TakeUnreachable([&aFreed](const Item& aItem) { aFreed.flItems.push_back({aItem.Object, aItem.Delete}); });
}

template <class F>
void TkrRetireList::TakeUnreachable(F&& aTake) {
    if (rlItems.empty()) return;
    if (rlUnstamped != 0) {
        // Readers that saw an epoch after this stamp entered after the objects were unlinked (epochs start
        // at 1, so no stamp is kUnstamped).
        const uint64_t stamp = gEpoch.fetch_add(1, std::memory_order_seq_cst);
        for (size_t i = rlItems.size() - rlUnstamped; i < rlItems.size(); ++i) rlItems[i].Stamp = stamp;
        rlUnstamped = 0;
    }
    const uint64_t oldest = OldestActive();
    size_t kept = 0;
    for (size_t i = 0; i < rlItems.size(); ++i) {
        if (rlItems[i].Stamp < oldest)
            aTake(rlItems[i]);
        else
            rlItems[kept++] = rlItems[i];
    }
    rlItems.resize(kept);
}

}  // namespace kr
