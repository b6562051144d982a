/*
 * Forwards three deadline calls through one atomic table pointer, which starts at the do-nothing
 * table and is never null.
 */
#include "engine/foundation/deadline_hooks.h"

namespace kr {

namespace {

void DoNothing() {}
std::atomic<bool>* NoCancelFlag() { return nullptr; }

constexpr TkrDeadlineHooks kDoNothingHooks{&DoNothing, &DoNothing, &NoCancelFlag};
std::atomic<const TkrDeadlineHooks*> gHooks{&kDoNothingHooks};

const TkrDeadlineHooks& Hooks() { return *gHooks.load(std::memory_order_acquire); }

}  // namespace

void krSetDeadlineHooks(const TkrDeadlineHooks* aHooks) {
    // Keeps the address, not a copy, so the table must outlive its use. Release pairs with the
    // acquire in Hooks().
    gHooks.store(aHooks != nullptr ? aHooks : &kDoNothingHooks, std::memory_order_release);
}

void krHookHoldDeadline() { Hooks().HoldDeadline(); }
void krHookReleaseDeadlineHold() { Hooks().ReleaseDeadlineHold(); }
std::atomic<bool>* krHookCancelFlag() { return Hooks().CancelFlag(); }

}  // namespace kr
