#include "engine/dictionary/engine_cursor.h"

#include <mutex>

namespace kr {

void TkrRequestCloseHandlerEvent::RequestClose() {
    std::lock_guard guard(rchePadlock);
    if (rcheEvent) rcheEvent();
}

void TkrRequestCloseHandlerEvent::Disconnect() noexcept {
    std::lock_guard guard(rchePadlock);
    rcheEvent = nullptr;
}

void TkrRefIntegrityCursorCloser::operator()(IkrRefIntegrityCursor* aCursor) const noexcept {
    if (aCursor != nullptr) aCursor->riFree();
}

}  // namespace kr
