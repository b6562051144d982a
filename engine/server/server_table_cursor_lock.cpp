// The content lock of a table cursor, the transaction-state rule of snapshot transactions, the write guard
// around single changes and the table locks that clients ask for.
#include <mutex>

#include "engine/foundation/errors.h"
#include "engine/foundation/exceptions.h"
#include "engine/server/root_table.h"
#include "engine/server/server_table_cursor.h"
#include "engine/server/server_transaction.h"
#include "engine/storage/buffer_manager_file.h"

namespace kr {

namespace {

// The answer of a refused lock: a deadlock as such, anything else as aCode; with the collected reasons.
uint32_t LockRefused(TkrServerTableCursor& aCursor, TkrLockResult aResult, uint32_t aCode) {
    const uint32_t deadlock = krLockDeadlockErrorCode(aResult);
    return aCursor.sbcLockFailureError(deadlock != 0 ? deadlock : aCode);
}

}  // namespace

uint32_t TkrServerTableCursor::sbcBeginContentLock(bool aExclusive, bool aConditional) {
    try {
        TkrServerTransContext* context = TransContext();
        TkrServerTransaction* transaction = context != nullptr ? context->Transaction() : nullptr;
        if (transaction == nullptr) {
            // Links end with their transaction: without one the cursor has none.
            stcTransLink = nullptr;
            if (aExclusive) return DBIERR_NOACTIVETRAN;
            if (stcShareMode != smExclusive) {
                Root()->srtContentPortal.BeginRead();
                ++stcPortalReads;
            }
            return 0;
        }
        return stcLinkContentLock(transaction, aExclusive, aConditional);
    } catch (...) {
        return asoConvertException(std::current_exception());
    }
}

void TkrServerTableCursor::sbcEndContentLock() {
    if (stcShareMode == smExclusive || stcPortalReads <= 0) return;
    if (TkrServerTransContext* context = TransContext();
        context != nullptr && context->Transaction() != nullptr)
        return;
    --stcPortalReads;
    // A cursor in its table keeps the table, and so the portal, alive.
    if (stcInTable)
        Root()->srtContentPortal.EndReadKeptAlive();
    else
        Root()->srtContentPortal.EndRead();
}

uint32_t TkrServerTableCursor::stcLinkContentLock(TkrServerTransaction* aTransaction, bool aExclusive,
                                                  bool aConditional) {
    TkrServerRootTable* root = Root();
    // A deadlock rolled every level back: only the client's rollback ends the transaction now.
    if (aTransaction->CurrentLevel() == nullptr) return DBIERR_DEADLOCK;
    TkrServerTransactionLevelTableLink* existing = aTransaction->FindLink(root);
    if (existing != stcTransLink) stcRemoveFromTransLink();
    if (existing != nullptr) {
        // Again on the link the cursor belongs to (a change inside the levels that took it): the cursors
        // of a link in force change on the transaction's own thread alone, so this one reads them without
        // the table's padlock.
        if (existing != stcTransLink || !existing->HasCursor(this)) {
            stcTransLink = existing;
            std::lock_guard guard(root->srtTransLinksPadlock);
            stcAddToTransLink();
        }
        if (const uint32_t code = existing->Transaction()->CheckState()) return code;
        if (!aExclusive || existing->ttlExclusive) return 0;
        if (existing->ttlSnapshot) return DBIERR_TABLEREADONLY;
    } else {
        if (const uint32_t code = aTransaction->CheckState()) return code;
    }
    // A new link, or an exclusive one that upgrades the shared link of the transaction.
    TkrServerTransactionLevelTableLink* link = nullptr;
    bool deadlock = false;
    {
        std::lock_guard guard(root->srtTransLinksPadlock);
        // At most one link of a table may wait for its upgrade: a second upgrade would wait forever.
        if (existing != nullptr && root->srtTransLinksPendingUpgrade != nullptr)
            deadlock = true;
        else
            link = TkrServerTransactionLevelTableLink::Create(aTransaction->CurrentLevel(), root, aExclusive,
                                                              existing, &sbcLockFailureReason);
    }
    if (deadlock) {
        stcRemoveFromTransLink();
        existing->Level()->stlRollbackDeadlocked();
        return DBIERR_DEADLOCK;
    }
    const uint32_t code =
        link->ttlState == ttlsFailed ? uint32_t{DBIERR_LOCKTIMEOUT} : link->WaitFor(!aConditional);
    if (code != 0) {
        // A refused or timed-out request leaves nothing behind; an upgrade gives back the shared link.
        if (existing != nullptr) {
            std::lock_guard guard(root->srtTransLinksPadlock);
            link->ttlRemoveFromTable();
            existing->ttlConvertTo = nullptr;
            link->ttlConvertFrom = nullptr;
        }
        link->Recycle();
        {
            std::lock_guard guard(root->srtTransLinksPadlock);
            root->srtProcessPendingLinks();
        }
        root->srtSignalDecided();
        return sbcLockFailureError(code);
    }
    std::lock_guard guard(root->srtTransLinksPadlock);
    link->ttlReason = nullptr;
    sbcLockFailureReason.Clear();
    // An upgrade on the same level replaced the shared link; the transaction names the link in force. An
    // upgrade on an inner level keeps the shared link (with its other cursors) for a rollback: this cursor
    // belongs to the link in force only.
    stcTransLink = aTransaction->FindLink(root);
    if (stcTransLink != nullptr)
        for (TkrServerTransactionLevelTableLink* old = stcTransLink->ttlConvertFrom; old != nullptr;
             old = old->ttlConvertFrom)
            old->ttlRemoveCursor(this);
    stcAddToTransLink();
    return 0;
}

uint32_t TkrServerTableCursor::sbcCheckTransactionState() {
    TkrBaseTransaction* transaction = GetActiveTrans();
    if (transaction != nullptr && transaction->IsSnapshot()) {
        // Snapshot transactions change disk-based temporary tables only.
        const TkrBaseFile* file = Root()->MainFile();
        if (file == nullptr || !file->HasAttribute(krfaTemporary) || file->HasAttribute(krfaMemTable))
            return DBIERR_TABLEREADONLY;
    }
    return TkrServerBaseCursor::sbcCheckTransactionState();
}

uint32_t TkrServerTableCursor::stcGuardBegin(TkrWriteGuard& aGuard, bool aGuardLock, bool aNested) {
    aGuard = TkrWriteGuard{};
    if (const uint32_t code = sbcCheckTransactionState()) return code;
    if (aGuardLock && stcShareMode != smExclusive) {
        // No record has this number: the lock meets only table locks and the container's transaction bar,
        // and registers the change so that table locks wait for it.
        const TkrLockResult lock = stcTable->Locks().GetRecordLock(GetActiveTrans(), this, stcSelfRefNr,
                                                                   false, &sbcLockFailureReason);
        if (krIsLockConflict(lock)) return LockRefused(*this, lock, DBIERR_FILELOCKED);
        aGuard.GuardLock = true;
        aGuard.GuardLockNew = lock == lrGrantedNew;
    }
    if (aNested) {
        TkrServerTransContext* context = TransContext();
        if (context == nullptr) return DBIERR_NOACTIVETRAN;
        // The guard's level takes no further levels; a record change's level does when the cursor asked
        // for nested transactions (for the others, transactions started inside count as nestings).
        const bool noMoreNested = aGuardLock || !sbcUseNestedTransaction;
        const TkrServerTransaction* running = context->Transaction();
        const TkrBaseTransactionLevel* outer = running != nullptr ? running->TransLevel() : nullptr;
        if (const uint32_t code = context->stcTransactionStart(false, false, false, noMoreNested, false))
            return code;
        TkrServerTransaction* trans = context->Transaction();
        aGuard.StartedTrans = true;
        aGuard.Trans = trans;
        aGuard.Depth = trans->TransLevel()->Level();
        // A level of its own (not a counted nesting of the client's): what the BLOB handler keeps aside
        // during the change belongs to the client's levels outside it.
        if (TkrServerTransactionLevel* level = trans->CurrentLevel(); level != outer)
            level->stlCursorChange = true;
    }
    return sbcBeginContentLock(true, false);
}

uint32_t TkrServerTableCursor::stcGuardEnd(TkrWriteGuard& aGuard, uint32_t aResult) {
    if (aGuard.StartedTrans) {
        TkrServerTransContext* context = TransContext();
        if (aResult == 0) {
            aResult = context->stcTransactionCommit();
            if (aResult == 0) aGuard.StartedTrans = false;
        }
        // A deadlock refused in the content lock has already rolled back the levels of the transaction
        // down to the deadlocked one: roll back only while the guard's own level is still the innermost.
        if (aGuard.StartedTrans) {
            TkrBaseTransaction* trans = context != nullptr ? context->Transaction() : nullptr;
            if (trans != nullptr && trans == aGuard.Trans && trans->TransLevel() != nullptr &&
                trans->TransLevel()->Level() == aGuard.Depth)
                context->stcTransactionRollback();
            aGuard.StartedTrans = false;
        }
    }
    if (aGuard.GuardLockNew && stcTable != nullptr) {
        stcTable->Locks().ReleaseRecordLock(this, stcSelfRefNr, nullptr);
        aGuard.GuardLockNew = false;
    }
    return aResult;
}

TkrLockPresent TkrServerTableCursor::sbcTableIsLocked(TkrLockType aLockType) {
    switch (aLockType) {
        case krltReadLock:
            return stcTable->Locks().IsReadLocked(this);
        case krltWriteLock:
            return stcTable->Locks().IsWriteLocked(this);
        default:
            return lpNotAtAll;
    }
}

uint32_t TkrServerTableCursor::sbcTableLockAcquire(TkrLockType aLockType) {
    try {
        TkrLockResult lock = lrConflictUnknown;
        if (aLockType == krltReadLock)
            lock = stcTable->Locks().GetReadLock(GetActiveTrans(), this, false, &sbcLockFailureReason);
        else if (aLockType == krltWriteLock)
            lock = stcTable->Locks().GetWriteLock(GetActiveTrans(), this, false, &sbcLockFailureReason);
        if (krIsLockConflict(lock)) return LockRefused(*this, lock, DBIERR_FILELOCKED);
        return 0;
    } catch (...) {
        return asoConvertException(std::current_exception());
    }
}

uint32_t TkrServerTableCursor::sbcTableLockRelease(TkrLockType aLockType, bool aAllLocks) {
    try {
        if (aAllLocks)
            stcTable->Locks().ClearCursorLocks(this);
        else if (aLockType == krltReadLock)
            stcTable->Locks().ReleaseReadLock(this);
        else if (aLockType == krltWriteLock)
            stcTable->Locks().ReleaseWriteLock(this);
        return 0;
    } catch (...) {
        return asoConvertException(std::current_exception());
    }
}

}  // namespace kr
