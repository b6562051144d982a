#pragma once
// Engine-wide deadline hooks for code that sits below table storage (the dictionary's engines) but must
// hold the thread's deadline around long reads or watch for cancellation. Table storage installs its
// deadline routines here while it is loaded; until then the hooks do nothing and there is no cancel flag.
#include <atomic>

namespace kr {

struct TkrDeadlineHooks {
    void (*HoldDeadline)();
    void (*ReleaseDeadlineHold)();
    std::atomic<bool>* (*CancelFlag)();  // nullptr: no flag to watch
};

// Installs the routines (nullptr restores the do-nothing hooks).
void krSetDeadlineHooks(const TkrDeadlineHooks* aHooks);

void krHookHoldDeadline();
void krHookReleaseDeadlineHold();
std::atomic<bool>* krHookCancelFlag();

}  // namespace kr
