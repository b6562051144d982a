/*
 * Lets a cursor ask its holder to close through an event that the holder can cut off. Calls and
 * disconnection take the same lock, so once Disconnect returns, no call is inside the event and
 * none will enter it.
 */
#include "engine/dictionary/engine_cursor.h"

#include <mutex>

namespace kr {

void TkrRequestCloseHandlerEvent::RequestClose(TkrSqlAbstractCursor* aSender) {
    // The event runs under the lock, so it must not wait for another thread that is in Disconnect.
    std::lock_guard guard(rchePadlock);
    if (rcheEvent) rcheEvent(aSender);
}

void TkrRequestCloseHandlerEvent::Disconnect() {
    std::lock_guard guard(rchePadlock);
    rcheEvent = nullptr;
}

IInterface* TkrRequestCloseHandlerEvent::ioFindInterface(const os::Guid& aIID) noexcept {
    if (aIID == IkrRequestCloseHandler::IID || aIID == IkrRequestCloseHandlerEvent::IID)
        return static_cast<IkrRequestCloseHandlerEvent*>(this);
    return TkrInterfacedObject::ioFindInterface(aIID);
}

Ref<IkrRequestCloseHandler> krNewRequestCloseHandler(
    TkrRequestCloseHandlerEvent::TkrRequestCloseEvent aEvent) {
    Ref<TkrRequestCloseHandlerEvent> handler = krMakeRef<TkrRequestCloseHandlerEvent>(std::move(aEvent));
    return Ref<IkrRequestCloseHandler>(static_cast<IkrRequestCloseHandlerEvent*>(handler.get()));
}

void TkrRefIntegrityCursorCloser::operator()(IkrRefIntegrityCursor* aCursor) const noexcept {
    if (aCursor != nullptr) aCursor->riFree();
}

}  // namespace kr
