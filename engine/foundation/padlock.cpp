/*
 * Creates a padlock on first use and returns it locked, whichever racing thread stored it.
 */
#include "engine/foundation/padlock.h"

#include <atomic>

namespace kr {

TkrPadlock& TkrPadlock::CreateAndLock(TkrPadlock*& aPadlock, bool aFastLock) {
    std::atomic_ref<TkrPadlock*> slot(aPadlock);
    TkrPadlock* current = slot.load(std::memory_order_acquire);
    if (current == nullptr) {
        auto* created = krNew<TkrPadlock>(aFastLock);
        // Locked before the swap publishes it, so no other thread can enter first.
        created->Lock();
        if (slot.compare_exchange_strong(current, created, std::memory_order_acq_rel)) return *created;
        created->Unlock();
        krFree(created);
    }
    current->Lock();
    return *current;
}

}  // namespace kr
