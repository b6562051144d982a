#include "engine/server/sql_engine_classes.h"

#include <mutex>

namespace kr {

IInterface* TkrRequestCloseHandlerEvent::ioFindInterface(const os::Guid& aIID) noexcept {
    if (aIID == IkrRequestCloseHandler::IID || aIID == IkrRequestCloseHandlerEvent::IID)
        return static_cast<IkrRequestCloseHandlerEvent*>(this);
    return TkrInterfacedObject::ioFindInterface(aIID);
}

Ref<IkrRequestCloseHandler> krNewRequestCloseHandler(TkrRequestCloseHandlerEvent::TkrRequestCloseEvent aEvent) {
    Ref<TkrRequestCloseHandlerEvent> handler = krMakeRef<TkrRequestCloseHandlerEvent>(std::move(aEvent));
    return Ref<IkrRequestCloseHandler>(static_cast<IkrRequestCloseHandlerEvent*>(handler.get()));
}

void TkrSqlAbstractCursor::sbcSetOnRequestClose(Ref<IkrRequestCloseHandler> aHandler) {
    if (Destroying()) return;
    TkrPadlock* lock = sbcOnRequestCloseLock.load();
    if (lock == nullptr) {
        TkrPadlock* raw = nullptr;
        TkrPadlock& created = TkrPadlock::CreateAndLock(raw, true);
        TkrPadlock* expected = nullptr;
        if (sbcOnRequestCloseLock.compare_exchange_strong(expected, &created)) {
            sbcOnRequestClose = std::move(aHandler);
            created.Unlock();
            return;
        }
        created.Unlock();
        krFree(&created);
        lock = expected;
    }
    std::lock_guard guard(*lock);
    sbcOnRequestClose = std::move(aHandler);
}

Ref<IkrRequestCloseHandler> TkrSqlAbstractCursor::sbcGetOnRequestClose() {
    TkrPadlock* lock = sbcOnRequestCloseLock.load();
    if (lock == nullptr || Destroying()) return nullptr;
    std::lock_guard guard(*lock);
    return sbcOnRequestClose;
}

TkrSqlAbstractCursor::~TkrSqlAbstractCursor() {
    if (TkrPadlock* lock = sbcOnRequestCloseLock.load()) {
        {
            std::lock_guard guard(*lock);
            sbcOnRequestClose = nullptr;
            sbcOnRequestCloseLock.store(nullptr);
        }
        krFree(lock);
    }
}

}  // namespace kr
