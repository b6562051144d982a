#include "engine/server/sql_engine_classes.h"

#include <mutex>

namespace kr {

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
