/*
 * Keeps one routine in an atomic pointer and forwards disconnect calls to it.
 */
#include "engine/foundation/disconnect_hook.h"

#include <atomic>

namespace kr {

namespace {
std::atomic<TkrDisconnectObjectRoutine> gDisconnectObject{nullptr};
}  // namespace

void krSetDisconnectObjectHook(TkrDisconnectObjectRoutine aRoutine) noexcept {
    gDisconnectObject.store(aRoutine);
}

os::HRESULT krDisconnectObject(IInterface* aObject) {
    // Loaded once, so a concurrent removal cannot null the pointer between test and call.
    const TkrDisconnectObjectRoutine routine = gDisconnectObject.load();
    if (routine == nullptr) return os::E_NOTIMPL;
    return routine(aObject);
}

}  // namespace kr
