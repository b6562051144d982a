#include "engine/sql/tree/sql_lock.h"

#include <utility>

#include "engine/foundation/assertions.h"
#include "engine/sql/tree/sql_thread_spare.h"
#include "platform/thread.h"

namespace kr {

namespace {
constexpr std::u16string_view kUnit = u"krsqlBase";
const TkrSqlClassByName kTableExpClass{u"TkrSqlTableExp"};

void ReleaseContainer(TkrSqlLockContainer* aContainer) noexcept { aContainer->Release(); }
// The thread's spare container, with the one counted reference the spare holds.
using TSpareContainer = TkrSqlThreadSpare<TkrSqlLockContainer, ReleaseContainer>;
}  // namespace

// --- TkrSqlLockContainer ----------------------------------------------------------------------------

TkrSqlLockContainer::~TkrSqlLockContainer() { delete slcPadlock.load(); }

IInterface* TkrSqlLockContainer::ioFindInterface(const os::Guid& aIID) noexcept {
    if (aIID == IkrSqlLockContainer::IID) return static_cast<IkrSqlLockContainer*>(this);
    return TkrInterfacedObject::ioFindInterface(aIID);
}

TkrPadlock& TkrSqlLockContainer::Padlock() {
    TkrPadlock* padlock = slcPadlock.load(std::memory_order_acquire);
    if (padlock != nullptr) return *padlock;
    auto created = std::make_unique<TkrPadlock>();
    if (slcPadlock.compare_exchange_strong(padlock, created.get(), std::memory_order_acq_rel))
        return *created.release();
    return *padlock;  // another thread's padlock won
}

// The holder is claimed with one compare-and-swap of slcInUseBy (0 to the calling thread): the only
// locked step of a use. Only the holder writes the count while it holds the container, so re-entry and
// release change it with plain stores, and the count's last store comes before the release of the holder,
// which the next holder's compare-and-swap acquires. A thread that finds the container held by another
// changes nothing. Under an exclusive hold of the owner (aHeld) no other thread begins a use meanwhile:
// the acquire load of the holder reads the last holder's release, and a plain store claims it.
void TkrSqlLockContainer::slcBegin(bool aHeld) {
    const int32_t self = os::CurrentThreadId();
    // The padlock is made only when Lock or CanOwnerBeFreed needs it: most containers are only ever used.
    if (!slcEverUsed.load(std::memory_order_relaxed)) slcEverUsed.store(true, std::memory_order_release);
    int32_t holder = slcInUseBy.load(std::memory_order_acquire);
    if (holder != self) {
        bool claimed = false;
        if (!aHeld) {
            holder = 0;
            claimed = slcInUseBy.compare_exchange_strong(holder, self, std::memory_order_acq_rel);
        } else if (holder == 0) {
            slcInUseBy.store(self, std::memory_order_relaxed);
            claimed = true;
        }
        if (!claimed)
            throw EAssertionFailed(
                u"slcBeginUse called by a different thread on an already in use lock container");
    }
    slcInUse.store(slcInUse.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

void TkrSqlLockContainer::slcEndUse() {
    if (!slcEverUsed.load(std::memory_order_acquire)) krAssertionFailure(kUnit, __LINE__);
    if (slcInUseBy.load(std::memory_order_acquire) != os::CurrentThreadId())
        throw EAssertionFailed(u"slcEndUse called by a different thread");
    const int32_t left = slcInUse.load(std::memory_order_relaxed) - 1;
    if (left < 0) krAssertionFailure(kUnit, __LINE__);
    slcInUse.store(left, std::memory_order_release);
    if (left == 0) slcInUseBy.store(0, std::memory_order_release);
}

void TkrSqlLockContainer::Lock() { Padlock().Lock(); }

void TkrSqlLockContainer::UnLock() {
    TkrPadlock* padlock = slcPadlock.load(std::memory_order_acquire);
    if (padlock == nullptr) krAssertionFailure(kUnit, __LINE__);
    padlock->Unlock();
}

bool TkrSqlLockContainer::ResetForReuse() noexcept {
    if (slcInUse.load(std::memory_order_acquire) != 0 || slcInUseBy.load(std::memory_order_acquire) != 0)
        return false;
    slcEverUsed.store(false, std::memory_order_relaxed);
    delete slcPadlock.exchange(nullptr, std::memory_order_acq_rel);
    return true;
}

bool TkrSqlLockContainer::CanOwnerBeFreed() {
    if (!slcEverUsed.load(std::memory_order_acquire) || UseCount() == 0) return true;
    std::lock_guard guard(Padlock());
    return UseCount() == 0 || slcInUseBy.load(std::memory_order_acquire) == os::CurrentThreadId();
}

// --- TkrSqlLockNode ---------------------------------------------------------------------------------

IkrSqlLockContainer& TkrSqlLockNode::LockContainer() {
    if (!snLockContainer) {
        TkrSqlNode* select = OwnerSelect();
        TkrSqlNode* owner = Owner();
        TkrSqlNode* shareWith = nullptr;
        if (select != nullptr && select != this) {
            shareWith = select;
        } else if (owner != nullptr && owner->OwnerSelect() != nullptr && owner->OwnerSelect() != select) {
            shareWith = owner->OwnerSelect();
        } else if (owner != nullptr && kTableExpClass.IsAncestorOf(owner->ClassType())) {
            shareWith = owner;
        }
        // The SELECT and table-expression classes are lock nodes.
        if (auto* lockNode = dynamic_cast<TkrSqlLockNode*>(shareWith)) {
            snLockContainer = Ref<IkrSqlLockContainer>(&lockNode->LockContainer());
        } else if (TkrSqlLockContainer* spare = TSpareContainer::Take()) {
            snMadeContainer = spare;
            snLockContainer = Ref<IkrSqlLockContainer>::Adopt(spare);
        } else {
            Ref<TkrSqlLockContainer> made = krMakeRef<TkrSqlLockContainer>();
            snMadeContainer = made.get();
            snLockContainer = std::move(made);
        }
    }
    return *snLockContainer;
}

TkrSqlLockNode::~TkrSqlLockNode() {
    TkrSqlLockContainer* made = snMadeContainer;
    // Kept only when nobody else holds it: no other node or thread can then reach it.
    if (made == nullptr || snLockContainer.get() != static_cast<IkrSqlLockContainer*>(made) ||
        made->RefCount() != 1 || !made->ResetForReuse())
        return;
    // The node's reference becomes the spare's.
    if (TSpareContainer::Keep(made)) (void)snLockContainer.Detach();
}

void TkrSqlLockNode::Assign(const TkrSqlNode& aSource) {
    if (auto* source = dynamic_cast<const TkrSqlLockNode*>(&aSource)) {
        auto* target = const_cast<TkrSqlLockNode*>(source);
        target->snLockContainer = Ref<IkrSqlLockContainer>(&LockContainer());
        if (target != this) target->snMadeContainer = nullptr;
    }
}

}  // namespace kr
